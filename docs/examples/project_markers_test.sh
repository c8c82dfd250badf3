#!/usr/bin/env bash
# Runs the Python example of docs/ on the map of the example frame file, in
# korvid's marker axes and in OpenCV's: the projected corners must meet the
# measured ones. Usage: project_markers_test.sh KORVID SOURCE_DIR
set -euo pipefail
korvid="$1"
source_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$source_dir/examples/batch/frames.txt" "$work/"
for axes in korvid opencv; do
  sed -e "s|^output=.*|output=map.txt|" "$source_dir/examples/batch/korvid.ini" > "$work/korvid.ini"
  printf 'export_json=map.json\nexport_marker_axes=%s\n' "$axes" >> "$work/korvid.ini"
  (cd "$work" && "$korvid" korvid.ini > korvid.log 2>&1) || { cat "$work/korvid.log"; exit 1; }
  python3 "$source_dir/docs/examples/project_markers.py" "$work/map.json" "$work/map.txt.frames" \
    > "$work/projected.txt"
  echo "$axes: $(tail -n 1 "$work/projected.txt")"
done
