#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the router.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/normal -j "$(nproc)"
exec build/normal/Lattix/Lattix "$@"
