#!/usr/bin/env bash
# Runs a Windows test program with two native shd-server processes on free loopback ports, one
# plain and one TLS, and stops them afterwards:
#   run_with_server.sh <shd-server> <emulator command...> -- <program> [args...]
# The program runs in a fresh folder that also holds the test PKI (made with the openssl command)
# and the library listener's key file shd.pem. It finds the servers through the environment:
#   SHD_PLAIN_PORT, SHD_TLS_PORT   the ports
#   SHD_CA_FILE                    the CA certificate (a Windows path)
#   SHD_KEY_PASSWORD               the password of shd.pem
# Users: alice/alice-pw (administrator), bob/bob-pw. A run that only lists the tests
# (--gtest_list_tests) starts no server.
set -u
server=$1
shift
emulator=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do emulator+=("$1"); shift; done
shift
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "${emulator[@]}" "$@"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/shd-windows-test.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    # Bounded: a server that does not stop within 10 s is killed.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "run_with_server.sh: $*" >&2; exit 1; }

password=pw12345678
(
  cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=shd-test-ca -keyout ca.key -out ca.pem \
    -addext basicConstraints=critical,CA:TRUE &&
  for name in server shd; do
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n' >"$name.ext" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr" &&
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out "$name.crt" \
      -extfile "$name.ext" &&
    openssl pkey -in "$name.key" -aes256 -passout "pass:$password" -out "$name.enc" &&
    cat "$name.enc" "$name.crt" >"$name.pem" || exit 1
  done &&
  printf '%s\n' "$password" >key-password
) >/dev/null 2>&1 || fail "openssl could not make the test PKI"

users=""
for user in alice:alice-pw:1 bob:bob-pw:0; do
  IFS=: read -r name pw admin <<<"$user"
  hash=$(printf '%s\n' "$pw" | "$server" --hash-password --iterations 1000) || fail "no password hash"
  users+=$'\n'"[user $name]"$'\n'"$hash"$'\n'"admin = $admin"
done

# start_server <name> <extra lines>: sets port once the server listens.
port=""
start_server() {
  local dir=$work/$1
  mkdir -p "$dir"
  printf '[server]\nlisten_address = 127.0.0.1\nport = 0\ndata_folder = %s\n%s\n%s\n' "$dir" "$2" "$users" \
    >"$dir/shd-server.conf"
  (cd "$dir" && exec "$server" --config "$dir/shd-server.conf" >"$dir/out" 2>"$dir/err") &
  pids+=($!)
  local line=""
  for _ in $(seq 200); do
    line=$(head -n 1 "$dir/out" 2>/dev/null)
    case $line in "listening on "*:*) break ;; esac
    sleep 0.1
  done
  case $line in
    "listening on "*:*) port=${line##*:} ;;
    *) fail "shd-server ($1) did not start: $(cat "$dir/err")" ;;
  esac
}
start_server plain ""
plain_port=$port
start_server tls "tls_pem_file = $work/server.pem
tls_key_password_file = $work/key-password
notify_ca_file = $work/ca.pem"
tls_port=$port

windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
export SHD_PLAIN_PORT=$plain_port SHD_TLS_PORT=$tls_port SHD_KEY_PASSWORD=$password
SHD_CA_FILE=$(windows_path "$work/ca.pem")
export SHD_CA_FILE
cd "$work" && "${emulator[@]}" "$@"
