#!/usr/bin/env bash
# Runs the whole test suite: sets up the machine if needed, checks the layout of the sources
# (scripts/check-format.sh), then builds and runs every test with ctest, first in a plain build
# (build/), then under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, with
# LeakSanitizer), then under ThreadSanitizer (build-tsan/); then runs every fuzz target for 30 s
# (build-fuzz/, clang and libFuzzer); last, the Windows DLL's tests under wine for both
# architectures (scripts/test-windows.sh, build-windows/, with the plain build's shd-server).
# The sanitizer and fuzz builds take the gSOAP source package the plain build fetched.
# The builds' output goes to log files under build/logs/ (named, with their last lines, when a
# build fails); ctest's output is shown and kept in build/logs/ctest-<suite>.log. The last two
# lines are the time of each step and the summary of every step: the passed counts per suite, or
# the step that failed with its log and the steps that did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
jobs="$(nproc)"
mkdir -p build/logs
export SHD_TEST_SUMMARY="$PWD/build/logs/summary.txt"
: >"$SHD_TEST_SUMMARY"

steps=(setup format plain asan tsan fuzz windows)
step="" step_start=0 times=()
begin_step() {
  end_step
  step=$1
  step_start=$SECONDS
}
end_step() {
  [ -n "$step" ] && times+=("$step $(((SECONDS - step_start) / 60))m$(((SECONDS - step_start) % 60))s")
  step=""
}
finish() {
  local rc=$? failed=$step s not_run=() seen=0 summary
  end_step
  summary=$(summary_line)
  echo "test.sh: step times: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g'); total $((SECONDS / 60))m$((SECONDS % 60))s"
  if [ "$rc" -eq 0 ]; then
    echo "test.sh: $summary"
  else
    for s in "${steps[@]}"; do
      [ "$seen" = 1 ] && not_run+=("$s")
      [ "$s" = "$failed" ] && seen=1
    done
    echo "test.sh: FAILED in step ${failed:-?}${summary:+: $summary}${not_run:+; not run: $(IFS=,; echo "${not_run[*]}" | sed 's/,/, /g')}"
  fi
}
trap finish EXIT
gsoap_source="-DSHD_GSOAP_SOURCE_CACHE=$PWD/build/gsoap-source"

begin_step setup
scripts/setup.sh

begin_step format
scripts/check-format.sh
summary_add "format ok"

begin_step plain
quietly build/logs/build.log "Building build/" bash -c \
  'cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$1"' - "$jobs"
run_suite plain build/logs/ctest-plain.log ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

begin_step asan
quietly build/logs/build-asan.log "Building build-asan/" bash -c \
  'cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSHD_SANITIZE=address -DSHD_BUILD_BENCH=OFF "$2" &&
   cmake --build build-asan -j"$1"' - "$jobs" "$gsoap_source"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan build/logs/ctest-asan.log ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs"

begin_step tsan
quietly build/logs/build-tsan.log "Building build-tsan/" bash -c \
  'cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSHD_SANITIZE=thread -DSHD_BUILD_BENCH=OFF "$2" &&
   cmake --build build-tsan -j"$1"' - "$jobs" "$gsoap_source"
TSAN_OPTIONS=halt_on_error=1 \
  run_suite tsan build/logs/ctest-tsan.log ctest --test-dir build-tsan --output-on-failure --no-tests=error -j"$jobs"

begin_step fuzz
quietly build/logs/build-fuzz.log "Building build-fuzz/" bash -c \
  'CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHD_BUILD_FUZZ=ON \
     -DSHD_BUILD_TESTS=OFF -DSHD_BUILD_BENCH=OFF "$2" &&
   cmake --build build-fuzz -j"$1" --target fuzz_ini_file fuzz_tree_xml fuzz_listener fuzz_answer' - "$jobs" "$gsoap_source"
fuzz/run_targets.sh build-fuzz 30 | tee build/logs/fuzz.log
summary_add "fuzz $(grep -c '^== ' build/logs/fuzz.log) targets ok"

begin_step windows
SHD_JOBS="$jobs" SHD_NATIVE_SERVER="$PWD/build/bin/shd-server" scripts/test-windows.sh
