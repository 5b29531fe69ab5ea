#!/usr/bin/env bash
# Builds the library and its test programs for Windows x86-64 with mingw-w64 (the dependencies come
# from scripts/windows-deps.sh, built once and cached), warnings counted as errors, and runs the
# test programs under Wine, inside a private network namespace that holds only loopback and a
# virtual link of its own. The test programs that stay POSIX-only are listed below with the
# reason; any other that does not build fails the stage, with the first error that stopped it.
# The last line counts the test cases: "windows: N passed, M failed". A program that ends with an
# exit status other than 0, or runs past its time limit, counts as one failure even when its cases
# passed. Exits non-zero when the library does not build or anything failed.
#   scripts/windows-test.sh [build folder, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/windows}
jobs=${VYR_JOBS:-$(nproc)}
program_timeout=${VYR_WINDOWS_TEST_TIMEOUT:-300}

# The tests, run inside the private namespace: "inside <folder> <program>...".
if [ "${1:-}" = inside ]; then
  out=$2
  shift 2
  ip link set lo up
  # One multicast-capable adapter besides loopback, the two ends of a virtual link both in this
  # namespace: the query sender has an adapter to find, and nothing it sends leaves.
  ip link add vyr0 type veth peer name vyr1
  ip address add 10.213.0.1/24 dev vyr0
  ip link set vyr0 up
  ip link set vyr1 up
  export WINEPREFIX=$root/$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  # A fresh prefix with no Mono or Gecko installer (they would ask, and need the network).
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
  fi
  for program in "$@"; do
    name=$(basename "$program" .exe)
    # The storage folder (ProgramData\VYR: log files, settings) starts empty for each program; a
    # log file left by an earlier run whose process had the same id would be appended to.
    rm -rf "$WINEPREFIX/drive_c/ProgramData/VYR"
    # The exit status counts as much as the summary: a program may print it and then crash or hang
    # while it ends, where the library's end runs.
    status=0
    timeout --kill-after=10 "$program_timeout" wine "$program" --gtest_color=no >"$out/logs/$name.run.log" 2>&1 ||
      status=$?
    echo "$status" >"$out/logs/$name.status"
  done
  wineserver --kill 2>/dev/null || true
  exit 0
fi

for tool in x86_64-w64-mingw32-g++-posix wine wineboot unshare ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

deps=$(scripts/windows-deps.sh | tail -n 1)

# Asio and Boost are header-only: their folders, and no other header of this system, are searched.
mkdir -p "$out/include" "$out/logs"
rm -f "$out"/logs/*.log "$out"/logs/*.status
for header in asio asio.hpp boost; do ln -sfn "/usr/include/$header" "$out/include/$header"; done

# GCC 12 reports a string built as "text" + std::string as an overlapping copy at -O2 and above, and
# a byte vector that grows by push_back or insert as a write or read past its end at -O3 (known false
# positives of that version's -Wrestrict and -Wstringop-overflow/-overread); any other warning fails
# the stage.
no_false_warnings="-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread"
# Warnings are errors in this build, so that a warning fails every run, not only the one that
# compiled the file.
PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH='' cmake -S . -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVYR_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_APPS=OFF -DVYR_BUILD_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_CXX_FLAGS="-isystem $root/$out/include $no_false_warnings" >"$out/logs/configure.log" 2>&1 || {
  cat "$out/logs/configure.log"
  echo "windows: 0 passed, 1 failed (the Windows build did not configure)"
  exit 1
}

# The library first, alone, so that its errors and warnings are seen.
if ! cmake --build "$out" -j "$jobs" --target vyrnet >"$out/logs/library.log" 2>&1; then
  cat "$out/logs/library.log"
  echo "windows: 0 passed, 1 failed (the library did not build)"
  exit 1
fi

# The programs' Windows resource scripts.
resources_failed=0
while IFS= read -r script; do
  if ! x86_64-w64-mingw32-windres -I "$(dirname "$script")" -O coff -o "$out/$(basename "${script%.rc}").res" \
      "$script" >"$out/logs/$(basename "$script").log" 2>&1; then
    echo "windows: $script FAILED"
    cat "$out/logs/$(basename "$script").log"
    resources_failed=$((resources_failed + 1))
  fi
done < <(find Lattix Keelset -name '*.rc' | sort)

# The test programs that stay POSIX-only, each with the reason; they are not built here. Every
# other one must build.
declare -A posix_only=(
  [VyrHostLookupTest]="its silent name server is the process's through a mount namespace's resolv.conf"
  [VyrTcpKeepAliveTest]="it reads the values back through Linux's TCP options (Win32SmokeTest reads Windows' own)"
  [MDNSClientTest]="each case makes the interfaces of a network namespace of its own and reads them through packet sockets"
  [VyrSendRestartTest]="it runs in a network namespace of its own, where no other program holds or waits on ports"
  [VyrVanishedPeerTest]="its peer runs in a forked process in a second network namespace whose link goes down"
)
wanted=()
while IFS= read -r source; do
  name=$(basename "$source" .cpp)
  if [ -n "${posix_only[$name]:-}" ]; then
    echo "windows: $name stays POSIX-only: ${posix_only[$name]}"
  else
    wanted+=("$name")
  fi
done < <(find tests/libvyrnet -name '*Test.cpp' -not -path '*/linux/*' -not -path '*/mac/*' | sort)

# Ninja goes on past a program that does not build. A program left from an earlier build would
# pass for one that no longer builds.
rm -f "$out"/tests/*.exe
cmake --build "$out" -j "$jobs" --target "${wanted[@]}" -- -k 0 >"$out/logs/tests.log" 2>&1 || true

# The first compiler or linker error in ninja's report of a failed step for the program: its own
# objects first, then whatever else failed (a helper library it links).
reason() {
  local name=$1 text
  text=$(awk -v name="$name" '
    /^FAILED: / { inside = index($0, "/" name ".dir/") || index($0, name ".exe"); next }
    /^\[[0-9]+\/[0-9]+\] / { inside = 0 }
    inside && /(error|undefined reference)/ { print; exit }' "$out/logs/tests.log")
  if [ -z "$text" ]; then
    text="a library it links did not build: $(grep -m 1 -E 'error|undefined reference' "$out/logs/tests.log" || echo unknown)"
  fi
  sed -E "s#^(\.\./)+##; s#^$root/##" <<<"$text"
}

built=()
build_failed=0
for name in "${wanted[@]}"; do
  if [ -f "$out/tests/$name.exe" ]; then
    built+=("$out/tests/$name.exe")
  else
    echo "windows: $name FAILED to build: $(reason "$name")"
    build_failed=$((build_failed + 1))
  fi
done

if [ ${#built[@]} -gt 0 ]; then
  unshare --net -- "$0" inside "$out" "${built[@]}"
fi

passed=0
skipped=0
failed=$((resources_failed + build_failed))
for program in "${built[@]}"; do
  name=$(basename "$program" .exe)
  log=$out/logs/$name.run.log
  status=$(cat "$out/logs/$name.status" 2>/dev/null || echo "unknown")
  case $status in
    0) ending="" ;;
    124 | 137) ending="was stopped after ${program_timeout} s" ;;
    *) ending="ended with exit status $status" ;;
  esac
  program_passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
  program_failed=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
  if [ -z "$program_passed" ] && [ -z "$program_failed" ]; then
    # Ended before gtest's summary: a crash or the time limit.
    echo "windows: $name ended without its summary${ending:+ (it $ending)}"
    tail -n 30 "$log"
    failed=$((failed + 1))
    continue
  fi
  program_skipped=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
  if [ -n "$program_skipped" ]; then
    skipped=$((skipped + program_skipped))
    # Each skip with the reason the test gives for it.
    grep -B 1 -E '^\[  SKIPPED \] [A-Za-z]' "$log" | grep -vE '^\[  SKIPPED \]|^--$' | sed "s/^/windows: $name skipped: /" | sort -u
  fi
  passed=$((passed + ${program_passed:-0}))
  failed=$((failed + ${program_failed:-0}))
  if [ "${program_failed:-0}" -ne 0 ]; then
    echo "windows: $name: ${program_failed} failed"
    grep -E '^\[  FAILED  \]|Failure' "$log" | head -n 40
  elif [ -n "$ending" ]; then
    # Every case passed, then the program did not end well: its end is one more failure.
    echo "windows: $name: every case passed, then it $ending"
    tail -n 10 "$log"
    failed=$((failed + 1))
  fi
done

echo "windows: library built without warnings; ${#built[@]} test programs built," \
  "${#posix_only[@]} POSIX-only"
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
