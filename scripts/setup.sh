#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test SHDCli. Safe to run again: it
# only calls apt-get when a package is missing.
set -euo pipefail

packages=(g++ make cmake pkg-config gsoap libgsoap-dev libssl-dev zlib1g-dev openssl ca-certificates dpkg-dev patch
          googletest libgtest-dev redis-server)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
