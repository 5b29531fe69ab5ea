#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again; needs root (or sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
  libasio-dev libpugixml-dev libicu-dev liburiparser-dev
  libavahi-client-dev libavahi-common-dev libavahi-compat-libdnssd-dev
  avahi-daemon avahi-utils dbus iproute2 util-linux
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-inter
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

# avahi-daemon must never start in the machine's own network namespace: its multicast would leave
# through the real interfaces. A policy that refuses service starts keeps the install from starting it.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -x "$policy" ] || ! grep -q 'exit 101' "$policy"; then
  [ -e "$policy" ] && $SUDO cp "$policy" "$policy.vyr-saved"
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# A daemon that slipped through anyway is stopped at once.
$SUDO pkill -x avahi-daemon 2>/dev/null || true

if [ "$created_policy" = 1 ] && [ -e "$policy.vyr-saved" ]; then
  $SUDO mv "$policy.vyr-saved" "$policy"
fi
echo "setup: installed ${missing[*]}"
