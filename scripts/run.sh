#!/usr/bin/env bash
# Sets up the machine (as root), builds everything and starts the router as the user who asked:
# started through sudo, the window runs as SUDO_USER, so that the routing file and the log land in
# that user's home, not in /root. Started by root itself, everything runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then user=$SUDO_USER; fi

# Runs a command as the user who asked, with that user's home and runtime folder; the display
# variables that sudo kept (DISPLAY, XAUTHORITY) pass through.
as_user() {
  if [ -z "$user" ]; then "$@"; return; fi
  local home runtime
  home=$(getent passwd "$user" | cut -d: -f6)
  runtime=/run/user/$(id -u "$user")
  [ -d "$runtime" ] || runtime=""
  runuser -u "$user" -- env HOME="$home" USER="$user" LOGNAME="$user" ${runtime:+XDG_RUNTIME_DIR="$runtime"} "$@"
}

# The build belongs to the user when the checkout does (a clone in their home); a build folder that
# an earlier run made as root goes back to them. Otherwise root builds and the user only runs.
build_as=()
if [ -n "$user" ] && runuser -u "$user" -- test -w . ; then
  [ -d build ] && chown -R "$user:" build
  build_as=(as_user)
fi

"${build_as[@]}" cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
"${build_as[@]}" cmake --build build/normal -j "$(nproc)"
as_user build/normal/Lattix/Lattix "$@"
