#!/usr/bin/env bash
# Runs the whole test suite: sets up the machine if needed, checks the layout of the sources
# (scripts/check-format.sh), then builds and runs every test with ctest, first in a plain build
# (build/), then under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, with
# LeakSanitizer), then under ThreadSanitizer (build-tsan/); then runs every fuzz target for 30 s
# (build-fuzz/, clang and libFuzzer); last, the Windows DLL's tests under wine for both
# architectures (scripts/test-windows.sh, build-windows/). The builds' output goes to log files
# under build/logs/ (named, with their last lines, when a build fails); ctest's output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
scripts/setup.sh
scripts/check-format.sh
jobs="$(nproc)"

quietly build/logs/build.log "Building build/" bash -c \
  'cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$1"' - "$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

quietly build/logs/build-asan.log "Building build-asan/" bash -c \
  'cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSHD_SANITIZE=address -DSHD_BUILD_BENCH=OFF &&
   cmake --build build-asan -j"$1"' - "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

quietly build/logs/build-tsan.log "Building build-tsan/" bash -c \
  'cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSHD_SANITIZE=thread -DSHD_BUILD_BENCH=OFF &&
   cmake --build build-tsan -j"$1"' - "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs"

quietly build/logs/build-fuzz.log "Building build-fuzz/" bash -c \
  'CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHD_BUILD_FUZZ=ON \
     -DSHD_BUILD_TESTS=OFF -DSHD_BUILD_BENCH=OFF &&
   cmake --build build-fuzz -j"$1" --target fuzz_ini_file fuzz_tree_xml fuzz_listener fuzz_answer' - "$jobs"
fuzz/run_targets.sh build-fuzz 30

SHD_JOBS="$jobs" scripts/test-windows.sh
