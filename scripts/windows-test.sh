#!/usr/bin/env bash
# Builds the library and its test programs for Windows x86-64 with mingw-w64 (the dependencies come
# from scripts/windows-deps.sh, built once and cached) and runs every test program that builds under
# Wine, inside a private network namespace that has only a loopback interface. A test program that
# does not build for Windows (it uses POSIX calls or helpers) is listed with the first error that
# stopped it; the library itself must build without a warning.
# The last line counts the test cases: "windows: N passed, M failed". Exits non-zero when the library
# does not build or a test case fails.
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
  export WINEPREFIX=$root/$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  # A fresh prefix with no Mono or Gecko installer (they would ask, and need the network).
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
  fi
  for program in "$@"; do
    log=$out/logs/$(basename "$program" .exe).run.log
    # A fresh log folder for each program: the default log lands in ProgramData\VYR.
    timeout --kill-after=10 "$program_timeout" wine "$program" --gtest_color=no >"$log" 2>&1 || true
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
rm -f "$out"/logs/*.log
for header in asio asio.hpp boost; do ln -sfn "/usr/include/$header" "$out/include/$header"; done

# GCC 12 reports a string built as "text" + std::string as an overlapping copy at -O2 and above (a
# known false positive of that version's -Wrestrict); any other warning of the library fails the stage.
no_false_warnings=-Wno-restrict
PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH='' cmake -S . -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVYR_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_APPS=OFF -DVYR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-isystem $root/$out/include $no_false_warnings" >"$out/logs/configure.log" 2>&1 || {
  cat "$out/logs/configure.log"
  echo "windows: 0 passed, 1 failed (the Windows build did not configure)"
  exit 1
}

# The library first, alone, so that its warnings are seen.
if ! cmake --build "$out" -j "$jobs" --target vyrnet >"$out/logs/library.log" 2>&1; then
  cat "$out/logs/library.log"
  echo "windows: 0 passed, 1 failed (the library did not build)"
  exit 1
fi
library_warnings=$(grep -c 'warning:' "$out/logs/library.log" || true)
[ "$library_warnings" -eq 0 ] || cat "$out/logs/library.log"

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

# Every test program that builds; ninja goes on past those that do not. A program left from an
# earlier build would pass for one that no longer builds.
rm -f "$out"/tests/*.exe
cmake --build "$out" -j "$jobs" -- -k 0 >"$out/logs/tests.log" 2>&1 || true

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
not_built=()
build_failed=0
while IFS= read -r source; do
  name=$(basename "$source" .cpp)
  if [ -f "$out/tests/$name.exe" ]; then
    built+=("$out/tests/$name.exe")
  elif grep -q '^// test-platforms: windows' "$source"; then
    # A test of Windows itself must build here.
    echo "windows: $name FAILED to build: $(reason "$name")"
    build_failed=$((build_failed + 1))
  else
    not_built+=("$name")
    echo "windows: $name not built: $(reason "$name")"
  fi
done < <(find tests/libvyrnet -name '*Test.cpp' -not -path '*/linux/*' -not -path '*/mac/*' | sort)

if [ ${#built[@]} -gt 0 ]; then
  unshare --net -- "$0" inside "$out" "${built[@]}"
fi

passed=0
skipped=0
failed=$((resources_failed + build_failed))
for program in "${built[@]}"; do
  name=$(basename "$program" .exe)
  log=$out/logs/$name.run.log
  program_passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
  program_failed=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
  if [ -z "$program_passed" ] && [ -z "$program_failed" ]; then
    # Ended before gtest's summary: a crash or the time limit.
    echo "windows: $name ended without its summary"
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
  fi
done

echo "windows: library built with $library_warnings warnings; ${#built[@]} test programs built," \
  "${#not_built[@]} not built for Windows"
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ "$library_warnings" -eq 0 ]
