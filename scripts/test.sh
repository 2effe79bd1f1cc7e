#!/usr/bin/env bash
# Runs the whole test suite: sets up the machine if needed, then builds and runs every test with
# ctest, first in a plain build (build/), then under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/, with LeakSanitizer), then under ThreadSanitizer (build-tsan/); then runs every fuzz
# target for 30 s (build-fuzz/, clang and libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSHD_SANITIZE=address -DSHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSHD_SANITIZE=thread -DSHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHD_BUILD_FUZZ=ON -DSHD_BUILD_TESTS=OFF \
  -DSHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_ini_file fuzz_tree_xml fuzz_listener fuzz_answer
fuzz/run_targets.sh build-fuzz 30
