#!/usr/bin/env bash
# Links a C program as a Visual C++ developer would, against the ZIP's header and SHDCli.lib
# only: compiled for the MSVC ABI by clang-cl, linked by lld-link with its default options (on
# 32-bit x86 that includes /SAFESEH, which every object and import library member must support),
# and run under wine against the plain shd-server of run_with_server.sh:
#   msvc_link_test.sh <build-dir> <i686|x86_64> <shd-server> <emulator command...>
# No C run-time library of MSVC is at hand here, so the program has an entry point of its own
# (/entry) and needs from kernel32.dll only ExitProcess and Sleep, through an import library made
# for them with llvm-dlltool.
set -euo pipefail
build=$1 arch=$2 server=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/shd-windows-msvc.XXXXXX")
trap 'rm -rf "$work"' EXIT
clang_cl=$(command -v clang-cl || command -v clang-cl-14)
lld_link=$(command -v lld-link || command -v lld-link-14)
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14)

. "$here/package_zip.sh"
unpack_zip "$build" "$work"

case $arch in
  i686) target=i686-pc-windows-msvc machine=x86 dllmachine=i386 kernel32_exports=$'ExitProcess@4\nSleep@4' ;;
  x86_64) target=x86_64-pc-windows-msvc machine=x64 dllmachine=i386:x86-64 kernel32_exports=$'ExitProcess\nSleep' ;;
esac
mkdir "$work/app"
cd "$work/app"
printf 'LIBRARY kernel32.dll\nEXPORTS\n%s\n' "$kernel32_exports" >kernel32.def
"$dlltool" -m "$dllmachine" -k -d kernel32.def -l kernel32.lib
# /Zl: no default C run-time library named in the object; /GS-: no security cookie from it.
# Files by relative names: both tools take an argument that starts with "/" for an option.
cp "$top/lib/SHDCli.lib" "$top/bin/SHDCli.dll" "$here/package/msvc_client.c" .
"$clang_cl" --target="$target" /nologo /W4 /WX /Zl /GS- /c /I"$top/include" /Fomsvc_client.obj -- msvc_client.c
"$lld_link" /nologo /machine:"$machine" /subsystem:console /entry:Start /out:msvc_client.exe \
  msvc_client.obj SHDCli.lib kernel32.lib

# The settings: plain HTTP to the server that run_with_server.sh starts (its port is only known
# there, so the file is written by a small step run through it).
cat >settings.sh <<'SCRIPT'
printf '[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%s\nWITH_SSL=0\nCLI_PORT=0\nSRV_TO=30\n' "$SHD_PLAIN_PORT" >"$1/SHDCli.ini"
shift
exec "$@"
SCRIPT
status=0
"$here/run_with_server.sh" "$server" bash -- "$work/app/settings.sh" "$work/app" "$@" "$work/app/msvc_client.exe" ||
  status=$?
if [ "$status" -ne 0 ]; then
  echo "msvc_client.exe ($arch, linked by lld-link with default options) failed at step $status"
  exit 1
fi
echo "OK: linked with lld-link /machine:$machine and default options, ran under wine"
