#!/usr/bin/env bash
# Builds korvid with AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# together with the libFuzzer targets of fuzz/, and runs every test under the
# sanitizers followed by a short run of each fuzz target on its seed corpus.
# Any sanitizer report fails the test that triggered it.
# Usage: scripts/sanitize.sh [BUILD_DIR]   (default: build-sanitize)
# KORVID_FUZZ_SECONDS sets the seconds per fuzz target (default 5).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-sanitize}"

bash "$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=ON -DKORVID_SANITIZE=ON -DKORVID_FUZZ=ON \
  -DKORVID_FUZZ_SECONDS="${KORVID_FUZZ_SECONDS:-5}"
cmake --build "$build" -j "$(nproc)"

# Undefined behaviour stops the process (the build also makes it fatal);
# leaks are checked at exit (AddressSanitizer's default on Linux; not set here,
# which would override a program's own leak-check default) except for the
# third-party allocations listed in lsan.supp.
export ASAN_OPTIONS="check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
cd "$build"
/usr/bin/time -f "sanitizer test run: %e s wall, peak memory of one process %M KiB" \
  ctest --output-on-failure -j "$(nproc)"
