#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the router when it has been built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/normal -j "$(nproc)"
if [ -x build/normal/Lattix/Lattix ]; then
  exec build/normal/Lattix/Lattix "$@"
fi
echo "Built the library and its tests; the Lattix program is not part of this build yet."
