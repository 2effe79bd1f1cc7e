#!/usr/bin/env bash
# Builds SHDCli.dll and its import libraries a second time, in a folder of another name and depth,
# from the same source and dependency cache, and compares them byte for byte with those of an
# existing build folder:
#   reproducible_build.sh <arch> <build-dir> <second-build-dir> [jobs]
# (the second folder is made afresh and removed when the files match). A difference is shown as
# the offsets and values of the first differing bytes.
set -euo pipefail
arch=$1 first=$(cd "$2" && pwd) second=$3 jobs=${4:-6}
src=$(cd "$(dirname "$0")/../.." && pwd)
deps=$(cmake -L -N "$first" 2>/dev/null | sed -n 's/^SHD_WINDOWS_DEPS:PATH=//p')
gsoap=$(cmake -L -N "$first" 2>/dev/null | sed -n 's/^SHD_GSOAP_SOURCE_CACHE:PATH=//p')
rm -rf "$second"
mkdir -p "$second"
second=$(cd "$second" && pwd)
cmake -S "$src/windows" -B "$second" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-$arch.cmake" \
  -DSHD_BUILD_TESTS=OFF -DSHD_WINDOWS_DEPS="$deps" -DSHD_GSOAP_SOURCE_CACHE="$gsoap" >"$second.log" 2>&1 &&
  cmake --build "$second" -j"$jobs" --target SHDCli shd_msvc_import_library >>"$second.log" 2>&1 ||
  { tail -n 30 "$second.log"; exit 1; }
faults=0
for file in bin/SHDCli.dll lib/SHDCli.lib lib/libSHDCli.dll.a; do
  if cmp -s "$first/$file" "$second/$file"; then
    echo "same: $file ($(stat -c %s "$first/$file") bytes)"
  else
    echo "DIFFERENT: $file ($first, $second)"
    cmp -l "$first/$file" "$second/$file" | head -n 10 || true
    faults=1
  fi
done
[ $faults = 0 ] && rm -rf "$second" "$second.log"
exit $faults
