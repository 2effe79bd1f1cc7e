#!/usr/bin/env bash
# Runs a Windows program under wine in a private prefix:
#   wine-run.sh <win32|win64> [--prefix=FOLDER] program args...
#   wine-run.sh <win32|win64> [--prefix=FOLDER] --start   create and warm the prefix, keep its server up
#   wine-run.sh <win32|win64> [--prefix=FOLDER] --stop    stop the prefix's server and its programs
# (the prefix defaults to ~/.cache/shdcli/wine-<arch>).
#
# A program run creates the prefix on first use, under a lock so that parallel runs share one.
# wineserver and wine's helper processes are started first with their streams on /dev/null:
# started by the program itself they would inherit its output streams, and a caller that reads
# those to their end (ctest) would wait for them. Such a server ends by itself a minute after its
# last program.
#
# --start makes a run of many programs independent of the prefix's first-use state: it creates
# the prefix if needed, replaces a running server of the prefix by one that stays up (up to
# 10 minutes without a program; --stop ends it), and runs a first program to completion, so that
# the helpers are up before the first real program starts. ctest runs it as the set-up of the
# Windows tests and --stop as their clean-up.
#
# When wine itself could not start the program (it prints "Application could not be started"
# and exits with 1 before the program ran), the start is tried again, up to
# SHD_WINE_START_ATTEMPTS times (default 5), with one line on stderr each time. Output that only
# begins like that message is held back until it differs from it, so a failed start leaves
# nothing on stdout (a caller that parses it, such as the test discovery, sees only the program's
# own output); anything else passes through as the program writes it.
set -u
arch=$1
shift
prefix=${XDG_CACHE_HOME:-$HOME/.cache}/shdcli/wine-$arch
case ${1:-} in
  --prefix=*) prefix=${1#--prefix=}; shift ;;
esac
# No desktop integration (menu entries and file types in the user's home) and no installers for
# .NET and HTML support, which a new prefix would otherwise offer to download: the programs
# run here need neither.
export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d"
mkdir -p "$(dirname "$prefix")"

# Helpers outlive the commands below: none of them may keep the lock's descriptor (9) open, or
# every later run would wait for the lock until the server ends.
quiet() { "$@" </dev/null >/dev/null 2>&1 9>&-; }
create_prefix() {
  if [ ! -f "$prefix/system.reg" ]; then
    quiet wineboot --init
    quiet wineserver -w
  fi
}

case ${1:-} in
  --start)
    (
      flock 9
      create_prefix
      quiet wineserver -k
      quiet wineserver -w
      quiet wineserver -p600 || { echo "wine-run.sh: could not start wineserver for $prefix" >&2; exit 1; }
      quiet wine cmd /c exit || { echo "wine-run.sh: wine could not run a program in $prefix" >&2; exit 1; }
    ) 9>"$prefix.lock"
    exit
    ;;
  --stop)
    (
      flock 9
      quiet wineserver -k
      quiet timeout 120 wineserver -w
    ) 9>"$prefix.lock"
    exit
    ;;
esac

(
  flock 9
  create_prefix
  if quiet wineserver -p60; then
    quiet wine cmd /c exit
  fi
) 9>"$prefix.lock"

attempts=${SHD_WINE_START_ATTEMPTS:-5}
held=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$held"' EXIT
# Passes stdin to stdout; while what came so far could still be wine's start failure message,
# it holds it back, and what it still holds at the end goes into the file named by its argument.
hold_start_failure='
  my $mark = "Application could not be started";
  my ($held, $pass) = ("", 0);
  sub put { my $s = shift; while (length $s) { my $n = syswrite(STDOUT, $s); die "write: $!" unless defined $n; substr($s, 0, $n) = "" } }
  while (1) {
    my $n = sysread(STDIN, my $chunk, 65536);
    next if !defined $n && $!{EINTR};
    last unless $n;
    if ($pass) { put($chunk); next }
    $held .= $chunk;
    if (index($held, $mark) != 0 && index($mark, $held) != 0) { put($held); ($held, $pass) = ("", 1) }
  }
  open(my $f, ">", $ARGV[0]) or die "$ARGV[0]: $!";
  print $f $held;
  close($f) or die "$ARGV[0]: $!";
'
for ((attempt = 1; ; attempt++)); do
  wine "$@" | perl -e "$hold_start_failure" "$held"
  codes=("${PIPESTATUS[@]}")
  rc=${codes[0]}
  [ "${codes[1]}" -eq 0 ] || { echo "wine-run.sh: could not pass on the output of $1" >&2; exit 1; }
  # Wine's own message: its first line, then the reason ShellExecuteEx gave, then nothing else.
  if [ "$rc" -eq 1 ] && [ "$attempt" -lt "$attempts" ] &&
    perl -0777 -ne 'exit(/\AApplication could not be started[^\n]*\n(ShellExecuteEx failed:[^\n]*\n?)?\s*\z/ ? 0 : 1)' "$held"; then
    reason=$(tr -d '\r' <"$held" | sed -n 's/^ShellExecuteEx failed: //p')
    echo "wine-run.sh: wine could not start $1 (${reason:-no reason given}); attempt $((attempt + 1)) of $attempts" >&2
    sleep "$attempt"
    continue
  fi
  cat "$held"
  exit "$rc"
done
