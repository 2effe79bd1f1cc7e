#!/usr/bin/env bash
# The main job: sets up the machine if needed, builds the library, shd-server and the demo, and
# runs the demo (which starts its own shd-server on a free loopback port and stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target shd-demo shd-server SHDCli
exec build/bin/shd-demo "$@"
