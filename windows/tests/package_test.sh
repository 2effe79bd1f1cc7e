#!/usr/bin/env bash
# Makes the ZIP of a Windows build folder (cpack), checks its contents, builds
# package/package_client.c against the unpacked header and MSVC import library only, and runs it
# under wine against the plain and the TLS shd-server of run_with_server.sh:
#   package_test.sh <build-dir> <C compiler> <shd-server> <emulator command...>
set -euo pipefail
build=$1 cc=$2 server=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/shd-windows-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$here/package_zip.sh"
unpack_zip "$build" "$work"
for f in bin/SHDCli.dll include/SHDCli.h include/SHDCli_version.h lib/SHDCli.lib lib/libSHDCli.dll.a lib/SHDCli.def \
         SHDCli.ini.example README-windows.txt; do
  [ -f "$top/$f" ] || { echo "missing in $(basename "$zip"): $f"; exit 1; }
done

mkdir "$work/app"
"$cc" -std=c99 -Wall -Wextra -Werror -I"$top/include" "$here/package/package_client.c" "$top/lib/SHDCli.lib" \
  -o "$work/app/package_client.exe"
cp "$top/bin/SHDCli.dll" "$work/app/"
for mode in plain tls; do
  "$here/run_with_server.sh" "$server" "$@" -- "$work/app/package_client.exe" "$mode"
done
