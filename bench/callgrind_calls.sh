#!/usr/bin/env bash
# Instructions per call (valgrind's callgrind), client and server, of one workload of
# registry_calls --profile: the client counts the instructions inside SHDC_SetIntValue /
# SHDC_GetStringValueByName (or the bare stub), the server all of its instructions (its idle
# timers cost next to nothing). Two runs of N1 and N2
# calls; per call is the difference divided by N2 - N1, so set-up and connect drop out.
#
#   bench/callgrind_calls.sh BUILD_DIR [WORKLOAD [CLIENT [N1 N2]]]
#   WORKLOAD: set (default), set100k, set1m, get100k, get1m, each also with -gzip (the library at
#   level 1, the server with gzip on: level 6); CLIENT: library (default) or bare
set -euo pipefail
build=$(cd "$1" && pwd)
workload=${2:-set}
client=${3:-library}
n1=${4:-200}
n2=${5:-1200}
command -v valgrind >/dev/null || { echo "callgrind_calls: valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d /tmp/shd-callgrind-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
case $workload in
  set|set-gzip) lib_fn=SHDC_SetIntValue; bare_fn='*soap_call_ns__SetIntValue*' ;;
  set100k*|set1m*) lib_fn=SHDC_SetStringValue; bare_fn='*soap_call_ns__SetStringValue*' ;;
  *) lib_fn=SHDC_GetStringValueByName; bare_fn='*soap_call_ns__GetStringValueByName*' ;;
esac
[ "$client" = bare ] && fn=$bare_fn || fn=$lib_fn

total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }
run() {  # run N -> "client server" instruction totals
  local n=$1
  cat >"$work/server.sh" <<WRAP
#!/bin/sh
case "\$*" in *--hash-password*) exec "$build/bin/shd-server" "\$@" ;; esac
exec valgrind --tool=callgrind --callgrind-out-file="$work/server.$n" \
  "$build/bin/shd-server" "\$@" 2>/dev/null
WRAP
  chmod +x "$work/server.sh"
  valgrind --tool=callgrind --toggle-collect="$fn" --callgrind-out-file="$work/client.$n" \
    "$build/bin/registry_calls" --server "$work/server.sh" --profile "$workload" --profile-calls "$n" \
    --profile-client "$client" >/dev/null 2>"$work/client.$n.log" ||
    { tail -n 5 "$work/client.$n.log" >&2; exit 1; }
  for i in $(seq 100); do [ -s "$work/server.$n" ] && break; sleep 0.1; done
  echo "$(total "$work/client.$n") $(total "$work/server.$n")"
}
read -r c1 s1 < <(run "$n1")
read -r c2 s2 < <(run "$n2")
echo "$workload $client: client $(( (c2 - c1) / (n2 - n1) )) instructions/call, server $(( (s2 - s1) / (n2 - n1) )) instructions/request"
