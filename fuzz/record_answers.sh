#!/usr/bin/env bash
# Records fuzz/corpus/answer/ and fuzz/corpus/listener/ again from shd-server of the given build folder (default
# build-fuzz): twice, with the server's gzip off ("plain") and on ("gzip", gzip requests too),
# each time started here on a free loopback port with its own data folder and stopped here.
# Use: fuzz/record_answers.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
server="$(realpath "$build/bin/shd-server")"
recorder="$(realpath "$build/bin/record_answers")"
out=fuzz/corpus/answer
listener=fuzz/corpus/listener
folder=""
pid=""
stop() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
  if [ -n "$folder" ]; then rm -rf "$folder"; fi
  folder=""
}
trap stop EXIT

mkdir -p "$out" "$listener"
rm -f "$out"/* "$listener"/Notification-*
for gzip in 0 1; do
  folder="$(mktemp -d /tmp/shd-record-XXXXXX)"
  {
    printf '[server]\nlisten_address = 127.0.0.1\nport = 0\ngzip = %s\ndata_folder = %s\n' "$gzip" "$folder"
    printf '[user alice]\n%s\nadmin = 1\n' "$("$server" --hash-password alice-pw)"
    printf '[user bob]\n%s\nadmin = 0\n' "$("$server" --hash-password bob-pw)"
  } >"$folder/shd-server.conf"
  (cd "$folder" && exec "$server" --config shd-server.conf >"$folder/out" 2>&1) &
  pid=$!
  for _ in $(seq 200); do
    grep -q '^listening on ' "$folder/out" 2>/dev/null && break
    sleep 0.1
  done
  port="$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$folder/out" | head -n1)"
  [ -n "$port" ] || { echo "shd-server did not start" >&2; cat "$folder/out" >&2; exit 1; }
  if [ "$gzip" = 1 ]; then tag=gzip; else tag=plain; fi
  "$recorder" "$port" "$out" "$tag" "$gzip" "$listener"
  stop
done
echo "recorded $(ls "$out" | wc -l) answers into $out, $(ls "$listener"/Notification-* | wc -l) notifications into $listener"
