#!/usr/bin/env bash
# Builds korvid and runs its batch mode on the example frame file in
# examples/batch: 9 markers seen by 36 recorded frames become a map.
# Usage: scripts/demo-batch.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"

bash "$root/scripts/build.sh" "$build" korvid

cd "$root/examples/batch"
"$build/shell/korvid" korvid.ini
echo
echo "map written to $root/examples/batch/map.txt"
echo "(the true marker poses of the example are in $root/examples/batch/truth.txt)"
