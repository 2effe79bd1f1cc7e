#!/usr/bin/env bash
# Tests of cmake/wine-run.sh:
#   wine_run_test.sh retry <wine-run.sh>
#     with stand-ins for wine, wineserver and wineboot on PATH: a start that wine itself fails
#     is tried again (bounded, one stderr line each, nothing of it on stdout); a program's own
#     failure, exit code and output pass through untouched and are never run twice.
#   wine_run_test.sh cold <wine-run.sh> <win32|win64> <work folder> <program.exe>...
#     with real wine, from a cold state: the test's own prefix and its server folder removed,
#     then each program started three times at once, once after --start and once into the empty
#     prefix without it; every run must pass, and --stop must leave no server behind.
set -u
mode=$1 wine_run=$2
shift 2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

retry_test() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/bin" "$work/prefix"
  : >"$work/prefix/system.reg"
  # The stand-in wine: the first $STUB_FAILS starts print wine's start failure message; then it
  # "runs the program": prints $STUB_OUTPUT (printf format) and exits with $STUB_CODE.
  cat >"$work/bin/wine" <<'EOF'
#!/usr/bin/env bash
[ "${1:-}" = cmd ] && exit 0
n=$(($(cat "$STUB_COUNT" 2>/dev/null || echo 0) + 1))
echo "$n" >"$STUB_COUNT"
if [ "$n" -le "$STUB_FAILS" ]; then
  printf 'Application could not be started, or no application associated with the specified file.\nShellExecuteEx failed: Internal error.\r\n\n'
  exit 1
fi
printf "$STUB_OUTPUT"
exit "$STUB_CODE"
EOF
  printf '#!/bin/sh\nexit 2\n' >"$work/bin/wineserver"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineboot"
  chmod +x "$work/bin/"*
  # wine's message as printf writes it (the stand-in prints the same)
  local message='Application could not be started, or no application associated with the specified file.\nShellExecuteEx failed: Internal error.\r\n\n'

  # case: fails, output, code, expected runs, expected retry lines, expected stdout
  local cases=(
    "two failed starts, then the program|2|[  PASSED  ] 3 tests.\n|0|3|2"
    "every start fails: bounded, the message is shown|9|unused|0|5|4"
    "the program fails with its own output|0|[  FAILED  ] 1 test\n|1|1|0"
    "the program prints wine's message itself and more|0|$message[  FAILED  ]\n|1|1|0"
    "wine's message with another exit code is the program's|0|$message|3|1|0"
    "output that begins like the message passes on|0|Application could not|0|1|0"
    "exit code and output without a line feed pass through|0|partial|7|1|0"
  )
  local entry name fails output code runs retries expected out err rc
  for entry in "${cases[@]}"; do
    IFS='|' read -r name fails output code runs retries <<<"$entry"
    rm -f "$work/count"
    PATH="$work/bin:$PATH" STUB_COUNT="$work/count" STUB_FAILS=$fails STUB_OUTPUT=$output \
      STUB_CODE=$code SHD_WINE_START_ATTEMPTS=5 "$wine_run" win64 --prefix="$work/prefix" prog.exe \
      >"$work/out" 2>"$work/err"
    rc=$?
    out=$(od -An -c "$work/out")
    if [ "$fails" -ge 5 ]; then
      output=$message
      code=1
    fi
    # shellcheck disable=SC2059
    expected=$(printf "$output" | od -An -c)
    [ "$rc" -eq "$code" ] || fail "$name: exit code $rc, expected $code"
    [ "$out" = "$expected" ] || fail "$name: stdout was [$out], expected [$expected]"
    [ "$(cat "$work/count")" -eq "$runs" ] || fail "$name: wine ran $(cat "$work/count") times, expected $runs"
    [ "$(grep -c '^wine-run.sh: wine could not start prog.exe (Internal error.); attempt [0-9] of 5$' "$work/err")" -eq "$retries" ] ||
      fail "$name: expected $retries retry lines on stderr, got: $(cat "$work/err")"
    [ "$(grep -vc '^wine-run.sh: wine could not start' "$work/err")" -eq 0 ] || fail "$name: unexpected stderr: $(cat "$work/err")"
  done
}

# The folders of a prefix's server (socket and lock): wine as released uses
# /tmp/.wine-<uid>/server-<device>-<inode of the prefix>; Debian's wine puts that folder into a
# folder of /tmp of the prefix's own, whose name the prefix records in its file "wineserver".
# Both belong to this prefix only.
server_dirs() {
  local prefix=$1 name
  [ -d "$prefix" ] || return 0
  name=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
  echo "/tmp/.wine-$(id -u)/$name"
  [ -f "$prefix/wineserver" ] && echo "/tmp/$(cat "$prefix/wineserver")/$name"
  return 0
}
remove_prefix() {
  local dir
  for dir in $(server_dirs "$1"); do
    case $dir in
      /tmp/.wine-*/server-*) rm -rf "$dir" ;;
      /tmp/wine-?*/server-*) rm -rf "$(dirname "$dir")" ;;
    esac
  done
  rm -rf "$1" "$1.lock" "$1".run*.log
}
server_up() {
  local dir
  for dir in $(server_dirs "$1"); do [ -S "$dir/socket" ] && return 0; done
  return 1
}
run_all_at_once() {  # run_all_at_once <label> <prefix> <program>...
  local label=$1 prefix=$2 program i pids=() logs=() k
  shift 2
  for program in "$@"; do
    for i in 1 2 3; do
      k=${#logs[@]}
      logs+=("$prefix.run$k.log")
      "$wine_run" "$arch" --prefix="$prefix" "$program" >"${logs[k]}" 2>&1 &
      pids+=($!)
    done
  done
  for k in "${!pids[@]}"; do
    if ! wait "${pids[k]}" || ! grep -q '^\[  PASSED  \]' "${logs[k]}"; then
      fail "$label: run $k failed; its output:"
      cat "${logs[k]}"
    fi
  done
}

cold_test() {
  arch=$1 work=$2
  shift 2
  mkdir -p "$work"
  prefix=$work/wine
  trap 'WINEPREFIX=$prefix timeout 60 wineserver -k >/dev/null 2>&1; remove_prefix "$prefix"' EXIT
  if [ -d "$prefix" ]; then "$wine_run" "$arch" --prefix="$prefix" --stop; fi
  remove_prefix "$prefix"

  "$wine_run" "$arch" --prefix="$prefix" --start || fail "--start on a cold prefix failed"
  server_up "$prefix" || fail "no server up after --start"
  run_all_at_once "after --start" "$prefix" "$@"
  "$wine_run" "$arch" --prefix="$prefix" --stop || fail "--stop failed"
  ! server_up "$prefix" || fail "the server is still up after --stop"

  remove_prefix "$prefix"
  run_all_at_once "without --start" "$prefix" "$@"
  "$wine_run" "$arch" --prefix="$prefix" --stop
}

case $mode in
  retry) retry_test ;;
  cold) cold_test "$@" ;;
  *) echo "usage: $0 retry|cold ..." >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
