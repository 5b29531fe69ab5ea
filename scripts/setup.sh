#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again; needs root (or sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
  libasio-dev libpugixml-dev libicu-dev libboost-url1.81-dev
  libavahi-client-dev libavahi-common-dev libavahi-compat-libdnssd-dev
  avahi-daemon avahi-utils dbus iproute2 util-linux
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-inter
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 dpkg-dev
  locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The tests format log lines in the en_US culture, so that locale must exist.
ensure_locale() {
  if locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8'; then return; fi
  if grep -q '^# *en_US.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    $SUDO sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen
  elif ! grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'en_US.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
}

if [ ${#missing[@]} -eq 0 ]; then
  ensure_locale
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

# Every avahi-daemon running now (a desktop's own, another namespace's) is left alone below.
daemons_before=" $( (pgrep -x avahi-daemon || true) | tr '\n' ' ') "

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# A daemon that the install started in this network namespace anyway is stopped at once.
if [[ " ${missing[*]} " == *" avahi-daemon "* ]]; then
  own_namespace=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -x avahi-daemon || true); do
    case "$daemons_before" in *" $pid "*) continue ;; esac
    [ "$($SUDO readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own_namespace" ] || continue
    $SUDO kill "$pid" 2>/dev/null || true
  done
fi

if [ "$created_policy" = 1 ] && [ -e "$policy.vyr-saved" ]; then
  $SUDO mv "$policy.vyr-saved" "$policy"
fi
ensure_locale
echo "setup: installed ${missing[*]}"
