#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test SHDCli. Safe to run again: it
# only calls apt-get when a package is missing. apt-get's output goes to build/logs/setup.log.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/quiet.sh"

packages=(g++ make cmake pkg-config gsoap libgsoap-dev libssl-dev zlib1g-dev openssl ca-certificates dpkg-dev patch
          googletest libgtest-dev nlohmann-json3-dev
          python3 python3-pytest
          python3-zeep python3-spyne python3-lxml python3-requests)
packages+=(clang libclang-rt-14-dev)  # fuzz targets: clang and its libFuzzer runtime
packages+=(clang-format)  # scripts/check-format.sh
# tests/interop: PHP's SoapClient as a client of shd-server, generated from its WSDL.
packages+=(php-cli php-soap)
# Packaging and the server's service: sd_notify, dpkg-shlibdeps for the .deb files, and
# systemd-analyze to check the unit.
packages+=(libsystemd-dev systemd)
# The Debian packages (debian/): dpkg-buildpackage (which wants build-essential) with debhelper
# and dh-python, checked by lintian.
packages+=(build-essential debhelper dh-python lintian)
# The durable store, and the engines its benchmark compares it with.
packages+=(libsqlite3-dev redis-server etcd-server etcd-client)
# The cluster store: etcd's JSON gateway over libcurl.
packages+=(libcurl4-openssl-dev)
# The cluster's one address for the clients: a TCP load balancer (dist/cluster/haproxy.cfg).
packages+=(haproxy)
# Benchmarks: callgrind's instruction counts.
packages+=(valgrind)
# shd-server's connection loop: libevent with its OpenSSL and pthreads parts.
packages+=(libevent-dev)
# A locale with a decimal comma, for the tests that numbers are written the same under any locale.
packages+=(locales)
# The Python package: its offline install into a virtual environment (venv, pip, setuptools,
# wheel), its wheel (build) and its type check (mypy), all run by the tests.
packages+=(python3-venv python3-pip python3-setuptools python3-wheel python3-build mypy)
# tests/install: the first-run test gives the installed settings' fixed port a loopback of its own.
packages+=(iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  log="$(cd "$here/.." && pwd)/build/logs/setup.log"
  quietly "$log" "Installing: ${missing[*]}" \
    bash -c "$sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q ${missing[*]}"
fi
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
