#!/usr/bin/env bash
# Builds korvid and maps the example photo set in examples/live in the live
# mode: the window "frame" shows every photo with its detected markers while
# the map grows, and the map is written when the set has been played once.
# Without an X display the window goes to a virtual one (Xvfb).
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"

bash "$root/scripts/build.sh" "$build" korvid

cd "$root/examples/live"
rm -f map.txt
if [ -n "${DISPLAY:-}" ]; then
  "$build/shell/korvid" korvid.ini
else
  xvfb-run -a "$build/shell/korvid" korvid.ini
fi
echo
echo "map written to $root/examples/live/map.txt"
echo "(the true marker and camera poses of the example are in $root/examples/live/scene.txt)"
