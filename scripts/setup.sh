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
# through the real interfaces. A policy that refuses every service start keeps the install from
# starting it; the machine's own policy, or none, is back in place on every way out of this script,
# so later installs and updates start and restart their services as they did before.
policy=/usr/sbin/policy-rc.d
saved_policy=$policy.vyr-saved
marker='# Written by the Vyr setup script'
# Puts the machine's policy back as it was (the very file, moved aside meanwhile), or none: whatever
# point this script, or an earlier run killed outright, got to.
restore_policy() {
  $SUDO rm -f "$policy.vyr-new" || true
  if [ -e "$saved_policy" ] || [ -L "$saved_policy" ]; then
    $SUDO mv -fT "$saved_policy" "$policy" || true
  elif grep -qxF "$marker" "$policy" 2>/dev/null; then
    $SUDO rm -f "$policy" || true
  fi
}
restore_policy
trap restore_policy EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
printf '#!/bin/sh\n%s\nexit 101\n' "$marker" | $SUDO tee "$policy.vyr-new" >/dev/null
$SUDO chmod 755 "$policy.vyr-new"
if [ -e "$policy" ] || [ -L "$policy" ]; then $SUDO mv -T "$policy" "$saved_policy"; fi
$SUDO mv -fT "$policy.vyr-new" "$policy"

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

restore_policy
trap - EXIT HUP INT TERM
ensure_locale
echo "setup: installed ${missing[*]}"
