#!/usr/bin/env bash
# Builds korvid and maps the example photo set in examples/live in the live
# mode: with an X display the window "frame" shows every photo with its
# detected markers while the map grows; without one the photos play without
# a window. The map is written when the set has been played once.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"

bash "$root/scripts/build.sh" "$build" korvid

cd "$root/examples/live"
rm -f map.txt
"$build/shell/korvid" korvid.ini
echo
echo "map written to $root/examples/live/map.txt"
echo "(the true marker and camera poses of the example are in $root/examples/live/scene.txt)"
