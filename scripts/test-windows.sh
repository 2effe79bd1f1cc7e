#!/usr/bin/env bash
# Builds SHDCli.dll for 32-bit and 64-bit Windows and runs its tests under wine, against a native
# shd-server on loopback; the last step of scripts/test.sh, and runnable on its own. Steps:
#   1. scripts/setup-windows.sh: toolchains, wine and the Windows dependencies (once, cached in
#      build-windows/deps)
#   2. shd-server for this machine (build-windows/native), unless SHD_NATIVE_SERVER names one
#   3. per architecture: configure build-windows/<arch> with its toolchain file, build, ctest, then
#      build the DLL once more in another folder and compare it and its import libraries with the
#      first build's, byte for byte
# The builds' output goes to log files under build-windows/logs/; ctest's output is shown and kept
# in build-windows/logs/ctest-<arch>.log. ctest's first test per architecture creates and warms
# its wine prefix (build-windows/<arch>/wine) and starts its server, the last one stops it.
# The last line sums up: the passed counts per architecture, or what failed and its log.
# Environment: SHD_WINDOWS_ARCHS (default "i686 x86_64"), SHD_JOBS (default: the processor count),
# SHD_NATIVE_SERVER (a shd-server built already, e.g. by scripts/test.sh; default: built in step 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
jobs=${SHD_JOBS:-$(nproc)}
archs=${SHD_WINDOWS_ARCHS:-i686 x86_64}
# Run by scripts/test.sh, the entries go into its summary; run alone, this script prints its own.
if [ -z "${SHD_TEST_SUMMARY:-}" ]; then
  mkdir -p build-windows/logs
  export SHD_TEST_SUMMARY=$PWD/build-windows/logs/summary.txt
  : >"$SHD_TEST_SUMMARY"
  trap 'rc=$?; [ "$rc" -eq 0 ] && echo "test-windows.sh: $(summary_line)" ||
    echo "test-windows.sh: FAILED (exit status $rc): $(summary_line)"' EXIT
fi
scripts/setup.sh
SHD_JOBS=$jobs SHD_WINDOWS_ARCHS=$archs scripts/setup-windows.sh build-windows

native=${SHD_NATIVE_SERVER:-}
if [ -z "$native" ]; then
  native=$PWD/build-windows/native/bin/shd-server
  quietly build-windows/logs/native.log "Building shd-server for this machine (build-windows/native)" bash -c \
    'cmake -S . -B build-windows/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHD_BUILD_TESTS=OFF -DSHD_BUILD_BENCH=OFF &&
     cmake --build build-windows/native -j"$1" --target shd-server' - "$jobs"
fi

for arch in $archs; do
  quietly "build-windows/logs/$arch.log" "Building SHDCli.dll for $arch (build-windows/$arch)" bash -c \
    'cmake -S windows -B "build-windows/$1" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-$1.cmake" \
       -DSHD_NATIVE_SERVER="$3" &&
     cmake --build "build-windows/$1" -j"$2"' - "$arch" "$jobs" "$native"
  run_suite "windows $arch" "build-windows/logs/ctest-$arch.log" \
    ctest --test-dir "build-windows/$arch" --output-on-failure --no-tests=error -j"$jobs"
  # The same DLL and import libraries, byte for byte, from a build in another folder.
  quietly "build-windows/logs/$arch-second.log" "Building SHDCli.dll for $arch again elsewhere and comparing" \
    windows/tests/reproducible_build.sh "$arch" "build-windows/$arch" "build-windows/second-build/for/$arch" "$jobs"
done
