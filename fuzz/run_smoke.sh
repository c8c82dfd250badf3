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
# keep the smoke run short and mostly alike; the corpus order a file system
# gives and the machine's speed still change which inputs are tried, so a
# crash found here is a real one to mend (see docs/development.md).
"$fuzzer" -seed=1 -runs=20000 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work"
