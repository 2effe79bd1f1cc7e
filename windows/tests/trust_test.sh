#!/usr/bin/env bash
# TLS trust of the DLL: the server's certificate must chain to SSL_CA_FILE and to nothing else.
# The TLS shd-server of run_with_server.sh presents a certificate of its test authority (ca.pem);
# this test plants that authority everywhere a TLS library looks by default, while the settings
# name another authority, and expects every connect to be refused (4):
#   SSL_CERT_FILE and SSL_CERT_DIR in the environment, cert.pem and certs/ in OpenSSL's folder of
#   the DLL (OPENSSLDIR, created for the test inside the wine prefix), and, with SSL_CA_FILE
#   empty, all of them at once.
# A configuration file planted as OPENSSL_CONF and as openssl.cnf in that folder would leave no
# cipher that the server accepts (the build machine's openssl, which does read it, shows that the
# handshake then fails): the DLL must not read it, so a connect with the right SSL_CA_FILE still
# succeeds.
#   trust_test.sh <build-dir> <C compiler> <shd-server> <emulator command...>
# The emulator command carries --prefix=<wine prefix>.
set -euo pipefail
build=$1 cc=$2 server=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
prefix=""
for arg in "$@"; do
  case $arg in --prefix=*) prefix=${arg#--prefix=} ;; esac
done
[ -n "$prefix" ] || { echo "trust_test.sh: the emulator command has no --prefix="; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/shd-windows-trust.XXXXXX")
# OpenSSL's folder of the DLL, as setup-windows.sh built it (C:/Windows/System32/SHDCli/ssl).
ssl_dir=$prefix/drive_c/windows/system32/SHDCli/ssl
trap 'rm -rf "$work" "$(dirname "$ssl_dir")"' EXIT

dirs=$(strings -a "$build/bin/SHDCli.dll" | grep -E '^(OPENSSL|ENGINES|MODULES)DIR: ' | sort -u)
expected='ENGINESDIR: "C:/Windows/System32/SHDCli/ssl/engines-3"
MODULESDIR: "C:/Windows/System32/SHDCli/ssl/ossl-modules"
OPENSSLDIR: "C:/Windows/System32/SHDCli/ssl"'
[ "$dirs" = "$expected" ] || { echo "the DLL's OpenSSL folders are not the fixed ones:"; echo "$dirs"; exit 1; }

. "$here/package_zip.sh"
unpack_zip "$build" "$work"
mkdir "$work/app"
"$cc" -std=c89 -Wall -Wextra -Werror -I"$top/include" "$here/package/trust_client.c" "$top/lib/SHDCli.lib" \
  -o "$work/app/trust_client.exe"
cp "$top/bin/SHDCli.dll" "$work/app/"

# Run inside run_with_server.sh's folder (ca.pem, shd.pem, the ports in the environment).
cat >"$work/cases.sh" <<'SCRIPT'
set -u
app=$1 ssl_dir=$2
shift 2
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=settings-ca -keyout settings-ca.key \
  -out settings-ca.pem >/dev/null 2>&1 || { echo "no settings CA"; exit 1; }
mkdir planted-dir && cp ca.pem planted-dir/ && openssl rehash planted-dir >/dev/null 2>&1 || exit 1
# Cipher lists that the server does not accept: where this configuration is read, no handshake
# succeeds.
printf 'openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n[sys]\n%s\n%s\n' \
  'CipherString = eNULL' 'Ciphersuites = TLS_AES_128_CCM_8_SHA256' >planted.cnf
failures=0
# check <name> <expected> <SSL_CA_FILE> [VAR=value...]: one connect in a fresh process.
check() {
  local name=$1 expected=$2 ca=$3
  shift 3
  printf '[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%s\nWITH_SSL=1\nSSL_CA_FILE=%s\nSSL_KEY_PASSWORD=%s\nCLI_PORT=0\nSRV_TO=30\n' \
    "$SHD_TLS_PORT" "$ca" "$SHD_KEY_PASSWORD" >"$app/SHDCli.ini"
  local got
  got=$(env "$@" "${emulator[@]}" "$app/trust_client.exe" 2>/dev/null | tr -d '\r')
  if [ "$got" = "$expected" ]; then
    echo "ok   $name: $got"
  else
    echo "FAIL $name: SHDC_Connect gave '$got', expected $expected"
    failures=$((failures + 1))
  fi
}
emulator=("$@")
plant_folder() {
  mkdir -p "$ssl_dir/certs"
  cp ca.pem "$ssl_dir/cert.pem"
  cp planted-dir/* "$ssl_dir/certs/"
}
settings_ca=$(winpath "$PWD/settings-ca.pem")
check "the server's own authority in SSL_CA_FILE" 0 "$SHD_CA_FILE"
check "another authority in SSL_CA_FILE" 4 "$settings_ca"
check "planted in SSL_CERT_FILE" 4 "$settings_ca" SSL_CERT_FILE="$SHD_CA_FILE"
check "planted in SSL_CERT_DIR" 4 "$settings_ca" SSL_CERT_DIR="$(winpath "$PWD/planted-dir")"
plant_folder
check "planted in OPENSSLDIR (cert.pem, certs/)" 4 "$settings_ca"
check "SSL_CA_FILE empty, planted everywhere" 4 "" SSL_CERT_FILE="$SHD_CA_FILE" \
  SSL_CERT_DIR="$(winpath "$PWD/planted-dir")"
# The planted configuration fails a handshake where it is read.
if echo | OPENSSL_CONF=$PWD/planted.cnf openssl s_client -connect "127.0.0.1:$SHD_TLS_PORT" -CAfile ca.pem \
     -verify_return_error >/dev/null 2>&1; then
  echo "FAIL the planted configuration does not break a handshake where it is read"
  failures=$((failures + 1))
fi
cp planted.cnf "$ssl_dir/openssl.cnf"
check "configuration planted as OPENSSL_CONF and in OPENSSLDIR" 0 "$SHD_CA_FILE" \
  OPENSSL_CONF="$(winpath "$PWD/planted.cnf")"
exit $((failures > 0))
SCRIPT
"$here/run_with_server.sh" "$server" bash -- "$work/cases.sh" "$work/app" "$ssl_dir" "$@"
