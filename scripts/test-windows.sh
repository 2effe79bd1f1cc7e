#!/usr/bin/env bash
# Builds SHDCli.dll for 32-bit and 64-bit Windows and runs its tests under wine, against a native
# shd-server on loopback. Kept apart from scripts/test.sh (the Linux suite). Steps:
#   1. scripts/setup-windows.sh: toolchains, wine and the Windows dependencies (once, cached in
#      build-windows/deps)
#   2. shd-server for this machine (build-windows/native)
#   3. per architecture: configure build-windows/<arch> with its toolchain file, build, ctest
# Environment: SHD_WINDOWS_ARCHS (default "i686 x86_64"), SHD_JOBS (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SHD_JOBS:-$(nproc)}
archs=${SHD_WINDOWS_ARCHS:-i686 x86_64}
scripts/setup.sh
SHD_JOBS=$jobs SHD_WINDOWS_ARCHS=$archs scripts/setup-windows.sh build-windows

cmake -S . -B build-windows/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHD_BUILD_TESTS=OFF \
  -DSHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-windows/native -j"$jobs" --target shd-server

for arch in $archs; do
  cmake -S windows -B "build-windows/$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-$arch.cmake" \
    -DSHD_NATIVE_SERVER="$PWD/build-windows/native/bin/shd-server" >/dev/null
  cmake --build "build-windows/$arch" -j"$jobs"
  ctest --test-dir "build-windows/$arch" --output-on-failure -j"$jobs"
done
