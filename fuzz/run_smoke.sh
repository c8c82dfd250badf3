#!/usr/bin/env bash
# Runs one fuzz target for a few seconds on a scratch copy of its seed corpus.
# Usage: run_smoke.sh FUZZER CORPUS_DIR SECONDS
set -euo pipefail
fuzzer="$1"
corpus="$2"
seconds="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$corpus/." "$work/"
# stdout closed (-close_fd_mask=1): the libraries' progress lines would
# otherwise dominate the run time. Crash inputs land in the scratch folder
# and are printed by libFuzzer as hex. A fixed seed and a bound on the runs
# make the smoke run the same on every machine, so that a red CI means a
# change and not luck; longer runs with other seeds are for fuzzing proper
# (OpenCV's own calibration-file parser crashes on some inputs that such
# runs find, see docs/development.md).
"$fuzzer" -seed=1 -runs=20000 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work"
