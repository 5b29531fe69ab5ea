#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the library and its tests built for Windows
# with mingw-w64 and run under Wine (scripts/windows-test.sh), a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded tests, the tests that
# need avahi-daemon inside a private network namespace, and every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${VYR_FUZZ_SECONDS:-30}
summary=()
total_passed=0
total_failed=0
status=0

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local stage=$1 dir=$2; shift 2
  local log="$dir/ctest-$stage.log"
  local rc=0
  (cd "$dir" && "$@" --output-on-failure -j "$jobs") 2>&1 | tee "$log" || rc=$?
  local line passed=0 failed=0 count
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    count=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((count - failed))
  elif ! grep -q 'No tests were found' "$log"; then
    failed=1
  fi
  [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  summary+=("$stage: $passed passed, $failed failed")
  [ "$failed" -eq 0 ] || status=1
}

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

# Threaded tests under ThreadSanitizer need the address-space layout it knows.
tsan_run() { setarch "$(uname -m)" -R "$@"; }

echo "== Windows build, tests under Wine"
mkdir -p build
windows_rc=0
VYR_JOBS=$jobs scripts/windows-test.sh build/windows 2>&1 | tee build/windows-test.log || windows_rc=$?
windows_line=$(grep -E '^windows: [0-9]+ passed, [0-9]+ failed' build/windows-test.log | tail -n 1 || true)
windows_passed=$(sed -nE 's/^windows: ([0-9]+) passed.*/\1/p' <<<"$windows_line")
windows_failed=$(sed -nE 's/^windows: [0-9]+ passed, ([0-9]+) failed.*/\1/p' <<<"$windows_line")
total_passed=$((total_passed + ${windows_passed:-0}))
total_failed=$((total_failed + ${windows_failed:-0}))
if [ "$windows_rc" -ne 0 ] || [ -z "$windows_line" ]; then
  status=1
  [ "${windows_failed:-0}" -eq 0 ] && total_failed=$((total_failed + 1))
fi
summary+=("${windows_line:-windows: the Windows stage ended before its count}")

echo "== normal build"
configure_and_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest normal build/normal ctest -LE netns
if [ -x scripts/netns-run.sh ]; then
  echo "== tests inside the private network namespace"
  run_ctest netns build/normal "$root/scripts/netns-run.sh" ctest -L netns
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVYR_SANITIZE=address -DVYR_BUILD_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest asan build/asan ctest -LE netns
if [ -x scripts/netns-run.sh ]; then
  run_ctest asan-netns build/asan "$root/scripts/netns-run.sh" ctest -L netns
fi
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== ThreadSanitizer build"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_SANITIZE=thread \
  -DVYR_BUILD_BENCH=OFF -DVYR_BUILD_APPS=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_ctest tsan build/tsan tsan_run ctest -L threaded -LE netns
if [ -x scripts/netns-run.sh ]; then
  run_ctest tsan-netns build/tsan tsan_run "$root/scripts/netns-run.sh" ctest -L threaded -L netns
fi
unset TSAN_OPTIONS

echo "== fuzz targets, ${fuzz_seconds}s each"
CC=clang-16 CXX=clang++-16 configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_BUILD_FUZZ=ON \
  -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_APPS=OFF -DVYR_BUILD_BENCH=OFF
fuzz_passed=0
fuzz_failed=0
for target in $(find build/fuzz/fuzz -maxdepth 1 -type f -executable -name '*Fuzz*' | sort); do
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    fuzz_passed=$((fuzz_passed + 1))
    echo "fuzz $name: clean"
  else
    fuzz_failed=$((fuzz_failed + 1))
    echo "fuzz $name: FAILED"
    tail -n 60 "build/fuzz/$name.log"
  fi
done
summary+=("fuzz: $fuzz_passed passed, $fuzz_failed failed")
total_passed=$((total_passed + fuzz_passed))
total_failed=$((total_failed + fuzz_failed))
[ "$fuzz_failed" -eq 0 ] || status=1

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit $status
