#!/usr/bin/env bash
# The main job: sets up the machine if needed, builds the library, shd-server, shdcli and the demo, and
# runs the demo (which starts its own shd-server on a free loopback port and stops it). The
# build's output goes to build/logs/demo-build.log; the demo's own output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh
scripts/setup.sh
quietly build/logs/demo-build.log "Building the library, shd-server, shdcli and the demo" bash -c \
  'cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
   cmake --build build -j"$(nproc)" --target shd-demo shd-server shdcli SHDCli'
exec build/bin/shd-demo "$@"
