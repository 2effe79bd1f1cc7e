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
    return 1
  fi
}
