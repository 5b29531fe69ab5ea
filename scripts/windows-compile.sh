#!/usr/bin/env bash
# Compiles the library for Windows x86-64 with mingw-w64, syntax only (nothing is linked or run),
# and the programs' Windows resource scripts with windres. The sources, definitions and warnings are
# those the build itself uses (cmake/VyrLibraryBuild.cmake), so a new library file is compiled here
# as soon as it exists. ICU and pugixml have no Windows build on this machine, and Asio and Boost are
# installed with them: their Linux headers, and no other Linux header, are searched after the
# Windows ones.
# Exits non-zero when any file fails; the last line counts the files compiled for Windows.
#   scripts/windows-compile.sh [output folder, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/windows}
cxx=x86_64-w64-mingw32-g++-posix
windres=x86_64-w64-mingw32-windres
jobs=${VYR_JOBS:-$(nproc)}

for tool in "$cxx" "$windres"; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

rm -rf "$out"
mkdir -p "$out/include" "$out/logs"
for header in unicode boost asio asio.hpp pugixml.hpp pugiconfig.hpp; do
  if [ ! -e "/usr/include/$header" ]; then
    echo "windows: /usr/include/$header is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  ln -s "/usr/include/$header" "$out/include/$header"
done

sources=()
skipped=()
flags=(-std=c++20 -fsyntax-only -I"$root/libvyrnet" -idirafter "$root/$out/include")
while read -r kind value; do
  case "$kind" in
    source) sources+=("$value") ;;
    skipped) skipped+=("$value") ;;
    define) flags+=("-D$value") ;;
    option) flags+=("$value") ;;
  esac
done < <(cmake -DVYR_PLATFORM=Windows -P cmake/VyrLibraryBuild.cmake 2>&1)
if [ ${#sources[@]} -eq 0 ]; then
  echo "windows: cmake/VyrLibraryBuild.cmake listed no sources" >&2
  exit 1
fi

resources=()
while IFS= read -r script; do resources+=("$script"); done \
  < <(find Lattix Keelset -name '*.rc' -not -path '*/build/*' | sort)

# Each file's compiler output goes to a log named after its path; "ok" ends the log of a file that
# compiled. The flags travel in a response file.
for flag in "${flags[@]}"; do printf '"%s"\n' "$flag"; done >"$out/flags.rsp"
export cxx windres out root
printf '%s\0' "${sources[@]}" "${resources[@]}" | xargs -0 -P "$jobs" -n 1 bash -c '
  file=$1
  log="$out/logs/$(echo "${file#"$root"/}" | tr / _).log"
  case "$file" in
    *.rc) "$windres" -I "$(dirname "$file")" -O coff -o "$out/$(basename "${file%.rc}").res" "$file" ;;
    *) "$cxx" @"$out/flags.rsp" "$file" ;;
  esac >"$log" 2>&1 && echo ok >>"$log"
  true' _

# Prints the file's log when it failed or warned; true when it compiled.
report() {
  local name=${1#"$root"/} log
  log="$out/logs/$(echo "$name" | tr / _).log"
  if [ "$(tail -n 1 "$log" 2>/dev/null)" != ok ]; then
    echo "windows: $name FAILED"
    cat "$log" 2>/dev/null || true
    return 1
  fi
  if grep -q 'warning:' "$log"; then
    echo "windows: $name compiled with warnings"
    cat "$log"
  fi
}

library=0
failed=0
for file in "${sources[@]}"; do
  if report "$file"; then library=$((library + 1)); else failed=$((failed + 1)); fi
done
scripts=0
for file in "${resources[@]}"; do
  if report "$file"; then scripts=$((scripts + 1)); else failed=$((failed + 1)); fi
done
for file in "${skipped[@]}"; do
  echo "windows: ${file#"$root"/} belongs to another platform's build"
done

echo "windows: $library of $(( ${#sources[@]} + ${#skipped[@]} )) library sources compiled for Windows" \
  "(${#skipped[@]} belong to other platforms), $scripts of ${#resources[@]} resource scripts; $failed failed"
[ "$failed" -eq 0 ]
