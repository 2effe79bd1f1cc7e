#!/usr/bin/env bash
# Builds SHDCli.dll for 32-bit and 64-bit Windows and runs its tests under wine, against a native
# shd-server on loopback; the last step of scripts/test.sh, and runnable on its own. Steps:
#   1. scripts/setup-windows.sh: toolchains, wine and the Windows dependencies (once, cached in
#      build-windows/deps)
#   2. shd-server for this machine (build-windows/native)
#   3. per architecture: configure build-windows/<arch> with its toolchain file, build, ctest, then
#      build the DLL once more in another folder and compare it and its import libraries with the
#      first build's, byte for byte
# The builds' output goes to log files under build-windows/logs/; ctest's output is shown.
# Environment: SHD_WINDOWS_ARCHS (default "i686 x86_64"), SHD_JOBS (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
jobs=${SHD_JOBS:-$(nproc)}
archs=${SHD_WINDOWS_ARCHS:-i686 x86_64}
scripts/setup.sh
SHD_JOBS=$jobs SHD_WINDOWS_ARCHS=$archs scripts/setup-windows.sh build-windows

quietly build-windows/logs/native.log "Building shd-server for this machine (build-windows/native)" bash -c \
  'cmake -S . -B build-windows/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHD_BUILD_TESTS=OFF -DSHD_BUILD_BENCH=OFF &&
   cmake --build build-windows/native -j"$1" --target shd-server' - "$jobs"

for arch in $archs; do
  quietly "build-windows/logs/$arch.log" "Building SHDCli.dll for $arch (build-windows/$arch)" bash -c \
    'cmake -S windows -B "build-windows/$1" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-$1.cmake" \
       -DSHD_NATIVE_SERVER="$PWD/build-windows/native/bin/shd-server" &&
     cmake --build "build-windows/$1" -j"$2"' - "$arch" "$jobs"
  ctest --test-dir "build-windows/$arch" --output-on-failure -j"$jobs"
  # The same DLL and import libraries, byte for byte, from a build in another folder.
  quietly "build-windows/logs/$arch-second.log" "Building SHDCli.dll for $arch again elsewhere and comparing" \
    windows/tests/reproducible_build.sh "$arch" "build-windows/$arch" "build-windows/second-build/for/$arch" "$jobs"
done
