#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace that has its own veth interface, its
# own D-Bus system bus and its own avahi-daemon, then removes all of it and exits with the command's
# status. Multicast DNS sent by the daemon or by the command never reaches the machine's real
# interfaces: they are not visible in the namespace.
#   scripts/netns-run.sh ctest -L netns
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

if [ "${VYR_NETNS_INSIDE:-}" != 1 ]; then
  exec unshare --net --mount --propagation private -- env VYR_NETNS_INSIDE=1 "$0" "$@"
fi

# From here on we are inside the new namespaces. The machine's uplink must not be reachable.
if ip link show eth0 >/dev/null 2>&1; then
  echo "netns-run: eth0 is visible, this is not a private network namespace; refusing" >&2
  exit 1
fi

work=$(mktemp -d /tmp/vyr-netns.XXXXXX)
dbus_pid=""
avahi_pid=""
cleanup() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null && wait "$avahi_pid" 2>/dev/null
  # A daemon a test started again in its place: its pid file is in this namespace's private /run.
  [ -s /run/avahi-daemon/pid ] && avahi-daemon -k 2>/dev/null
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through exit, so the daemons are stopped too.
trap 'exit 143' TERM INT HUP

ip link set lo up
ip link add vnet0 type veth peer name vnet1
ip addr add 10.77.1.1/24 dev vnet0
# A global IPv6 address as well, so that a service resolves to one usable address per family (the
# daemon leaves link-local addresses out when a global one exists). No duplicate detection: nothing
# else is on the link, and it would keep the address unusable for a while.
ip -6 addr add fd77:1::1/64 dev vnet0 nodad
ip link set vnet0 multicast on
ip link set vnet1 up
ip link set vnet0 up
ip route add 224.0.0.0/4 dev vnet0

# The bus and the daemon use their default paths, on file systems private to this mount namespace.
mount -t tmpfs tmpfs /run/dbus 2>/dev/null || { mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus; }
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon
# Static services of the machine stay out of the namespace's daemon.
[ -d /etc/avahi/services ] && mount -t tmpfs tmpfs /etc/avahi/services

cat >"$work/dbus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF

cat >"$work/avahi-daemon.conf" <<'EOF'
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=vnet0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

dbus_pid=$(dbus-daemon --config-file="$work/dbus.conf" --fork --print-pid)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
  >"$work/avahi.log" 2>&1 &
avahi_pid=$!

deadline=$((SECONDS + 20))
until grep -q "Server startup complete" "$work/avahi.log"; do
  if ! kill -0 "$avahi_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "netns-run: avahi-daemon did not start" >&2
    cat "$work/avahi.log" >&2
    exit 1
  fi
  sleep 0.1
done

# The daemon's host name resolves through the system resolver to the namespace's address, as
# multicast name resolution would make it on a real network (this machine has none): a hosts file
# private to this mount namespace, with the name also in its fully qualified form.
host_name=$(sed -n 's/.*Host name is \(.*\)\. Local service cookie.*/\1/p' "$work/avahi.log" | head -n 1)
if [ -n "$host_name" ]; then
  { cat /etc/hosts; echo "10.77.1.1 $host_name $host_name."; } >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
fi

export AVAHI_COMPAT_NOWARN=1
export VYR_NETNS=1
# For tests that stop this namespace's daemon and start it again (tests/support/NamespaceDaemon).
export VYR_AVAHI_CONF="$work/avahi-daemon.conf"
status=0
"$@" || status=$?
exit $status
