#!/usr/bin/env bash
# Runs a Windows program under wine in a private prefix:
#   wine-run.sh <win32|win64> [--prefix=FOLDER] program args...
# (the prefix defaults to ~/.cache/shdcli/wine-<arch>). The prefix is created on
# first use, under a lock so that parallel test runs share one. wineserver and wine's helper
# processes are started first with their streams on /dev/null: started by the program itself they
# would inherit its output streams, and a caller that reads those to their end (ctest) would wait
# for them. The server ends by itself a minute after its last program.
set -u
arch=$1
shift
prefix=${XDG_CACHE_HOME:-$HOME/.cache}/shdcli/wine-$arch
case ${1:-} in
  --prefix=*) prefix=${1#--prefix=}; shift ;;
esac
export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
mkdir -p "$(dirname "$prefix")"
# The helpers outlive this script: none of them may keep the lock's descriptor (9) open, or every
# later run would wait for the lock until the server ends.
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    wineboot --init </dev/null >/dev/null 2>&1 9>&-
    wineserver -w </dev/null >/dev/null 2>&1 9>&-
  fi
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"
exec wine "$@"
