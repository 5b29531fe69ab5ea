#!/usr/bin/env bash
# scripts/setup.sh refuses every service start while it installs, and afterwards leaves the
# machine's service policy exactly as it found it: absent stays absent, a file keeps its content and
# mode, on success, on a failing apt-get and when the script is ended by a signal. Runs setup.sh in
# a private mount namespace with an empty /usr/sbin and fake package tools; needs root.
set -euo pipefail
setup=$(realpath "$1")

if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
if [ -z "${VYR_PRIVATE_MOUNTS:-}" ]; then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: no private mount namespace can be made here"
    exit 77
  fi
  exec env VYR_PRIVATE_MOUNTS=1 unshare --mount --propagation private bash "$0" "$@"
fi

# Only this namespace sees the empty folder; the machine's own policy is never touched.
mount -t tmpfs tmpfs /usr/sbin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
policy=/usr/sbin/policy-rc.d

# The package tools: every package is missing, apt-get does what FAKE_APT says and notes what the
# policy answers for avahi-daemon while it runs; nothing is ever installed, started or stopped.
fake=$work/bin
mkdir -p "$fake"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\nexit 1\n' >"$fake/pgrep"
printf '#!/bin/sh\necho en_US.utf8\n' >"$fake/locale"
cat >"$fake/apt-get" <<'FAKE'
#!/bin/sh
rc=0
[ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d avahi-daemon start; rc=$?; }
echo "$1 $rc" >>"$FAKE_LOG"
case "$FAKE_APT:$1" in
  update-fails:update | install-fails:install) exit 100 ;;
  killed:install) kill -TERM "$PPID"; exit 0 ;;
esac
exit 0
FAKE
chmod +x "$fake"/*

# Lays out the policy as a machine may have it.
lay_out() {
  case "$1" in
    absent) ;;
    own-script) printf '#!/bin/sh\n# site policy\nexit 0\n' >"$policy"; chmod 700 "$policy" ;;
    refusing) printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod 755 "$policy" ;;
    not-executable) printf 'exit 104\n' >"$policy"; chmod 640 "$policy" ;;
    link) printf '#!/bin/sh\nexit 0\n' >"$work/target"; chmod 755 "$work/target"; ln -s "$work/target" "$policy" ;;
    # A run killed outright: its own policy in place, the machine's own script moved aside.
    leftover) lay_out own-script; mv "$policy" "$policy.vyr-saved"
      printf '#!/bin/sh\n# Written by the Vyr setup script\nexit 101\n' >"$policy"; chmod 755 "$policy" ;;
  esac
}

# The folder as a listing of names, types, modes and contents.
describe() {
  local file
  for file in /usr/sbin/* /usr/sbin/.[!.]*; do
    [ -e "$file" ] || [ -L "$file" ] || continue
    if [ -L "$file" ]; then echo "$file -> $(readlink "$file")"; continue; fi
    echo "$file $(stat -c '%F %a' "$file") $(md5sum <"$file")"
  done
}

failures=0
# Runs setup.sh on the policy as found; it must end with the exit code given and leave the policy
# as the machine had it (for a killed run's leftovers, the machine's own policy).
check() {
  local name=$1 found=$2 apt=$3 expected_rc=$4 machines=${5:-$2}
  rm -rf /usr/sbin/* /usr/sbin/.[!.]* "$work/target"
  lay_out "$machines"
  local expected
  expected=$(describe)
  rm -rf /usr/sbin/* /usr/sbin/.[!.]* "$work/target"
  lay_out "$found"
  : >"$work/apt.log"
  local rc=0
  FAKE_APT=$apt FAKE_LOG=$work/apt.log PATH="$fake:/usr/bin:/bin" bash "$setup" >"$work/out.log" 2>&1 || rc=$?
  local after problems=""
  after=$(describe)
  [ "$rc" = "$expected_rc" ] || problems+=" exit code $rc, not $expected_rc;"
  [ "$after" = "$expected" ] || problems+=" policy [$after], not [$expected];"
  [ -s "$work/apt.log" ] || problems+=" apt-get never ran;"
  if grep -qv ' 101$' "$work/apt.log"; then
    problems+=" a service could start during the install: $(tr '\n' ' ' <"$work/apt.log");"
  fi
  if [ -z "$problems" ]; then
    echo "ok   $name"
    return
  fi
  echo "FAIL $name:$problems"
  sed 's/^/    /' "$work/out.log"
  failures=$((failures + 1))
}

#     name                               found           apt-get        exit code  machine's policy
check "absent, install succeeds"         absent          ok             0
check "absent, update fails"             absent          update-fails   100
check "absent, install fails"            absent          install-fails  100
check "absent, ended by SIGTERM"         absent          killed         143
check "own script, install succeeds"     own-script      ok             0
check "own script, install fails"        own-script      install-fails  100
check "own script, ended by SIGTERM"     own-script      killed         143
check "refusing already, succeeds"       refusing        ok             0
check "not executable, update fails"     not-executable  update-fails   100
check "a link, install succeeds"         link            ok             0
check "left by a killed run, succeeds"   leftover        ok             0          own-script

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
