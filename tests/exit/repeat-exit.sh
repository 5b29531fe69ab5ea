#!/usr/bin/env bash
# Runs a program COUNT times, four at a time, each in a fresh storage folder, and counts the runs
# that a sanitizer reported on, that did not end within 30 seconds, or that ended otherwise badly:
# with an exit code other than VYR_EXPECTED_EXIT (0 when not set).
# usage: repeat-exit.sh PROGRAM COUNT [ARGUMENTS...]
set -uo pipefail
program=$1 count=$2 expected=${VYR_EXPECTED_EXIT:-0}
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_once() {
  local n=$1; shift
  local dir="$work/$n"
  mkdir -p "$dir"
  VYR_STORAGE_PATH="$dir/storage" timeout -k 5 30 "$program" "$@" >"$dir/out" 2>&1
  echo $? >"$dir/rc"
}
export -f run_once
export work program

seq "$count" | xargs -P 4 -I{} bash -c 'run_once "$@"' _ {} "$@"

reports=0 hangs=0 others=0
for dir in "$work"/*/; do
  rc=$(cat "$dir/rc")
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|WARNING: ThreadSanitizer|runtime error:' "$dir/out"; then
    reports=$((reports + 1))
    [ "$reports" -eq 1 ] && { echo "== first report:"; head -n 40 "$dir/out"; }
  elif [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    hangs=$((hangs + 1))
  elif [ "$rc" -ne "$expected" ]; then
    others=$((others + 1))
    [ "$others" -eq 1 ] && { echo "== first failed run (exit $rc):"; tail -n 40 "$dir/out"; }
  fi
done
echo "runs: $count, sanitizer reports: $reports, hangs: $hangs, other failures: $others"
[ $((reports + hangs + others)) -eq 0 ]
