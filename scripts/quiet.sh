# Sourced by the scripts of this folder. quietly <log file> <what> <command...> runs the command
# with all its output (compiler lines, the code generator's banners, apt-get's progress) in the
# log file and prints one line saying what runs; on failure it names the log and shows its tail.
quietly() {
  local log="$1" what="$2"
  shift 2
  mkdir -p "$(dirname "$log")"
  echo "$what (log: $log)"
  if ! "$@" >"$log" 2>&1; then
    echo "$what failed; the last lines of $log:" >&2
    tail -n 40 "$log" >&2
    echo "(the whole log: $log)" >&2
    summary_add "$what failed (log: $log)"
    return 1
  fi
}

# The one-line summary of a run of several steps. The file named by SHD_TEST_SUMMARY gathers one
# entry per finished step ("plain 812 passed"); a script run by another one (test-windows.sh by
# test.sh) adds its entries to the caller's file. summary_line prints the entries joined by ", ".
summary_add() {
  [ -n "${SHD_TEST_SUMMARY:-}" ] && echo "$*" >>"$SHD_TEST_SUMMARY"
  return 0
}
summary_line() {
  [ -n "${SHD_TEST_SUMMARY:-}" ] && [ -s "$SHD_TEST_SUMMARY" ] && paste -sd, "$SHD_TEST_SUMMARY" | sed 's/,/, /g'
  return 0
}

# run_suite <name> <log file> <ctest command...> runs ctest with its output shown as it comes and
# kept in the log file, and adds "<name> <count> passed" (and "(<count> skipped)") to the summary,
# as ctest's closing lines report them. On failure it adds "<name> <failed> of <total> failed
# (log: ...)".
run_suite() {
  local name="$1" log="$2" rc=0 counts total failed skipped
  shift 2
  mkdir -p "$(dirname "$log")"
  # (The callers run with pipefail: the status is ctest's unless tee failed.)
  "$@" 2>&1 | tee "$log" || rc=$?
  counts=$(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$log" | tail -n 1)
  if [ -z "$counts" ]; then
    summary_add "$name failed: ctest reported no result (log: $log)"
    return 1
  fi
  read -r failed total <<<"$counts"
  # ctest counts the tests it lists as not run (skipped, disabled) among the passed ones.
  skipped=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" | grep -cE '^[[:space:]]+[0-9]+ - ' || true)
  if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
    summary_add "$name $failed of $total failed (log: $log)"
    return 1
  fi
  if [ "$skipped" -gt 0 ]; then
    summary_add "$name $((total - skipped)) passed ($skipped skipped)"
  else
    summary_add "$name $total passed"
  fi
}
