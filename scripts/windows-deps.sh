#!/usr/bin/env bash
# Cross-builds the library's dependencies for Windows x86-64 with mingw-w64, once: ICU and pugixml
# from the sources of the Debian packages installed here (fetched with `apt-get source` through a
# private apt configuration that adds a deb-src entry; the system's own is left alone), GoogleTest
# from /usr/src/googletest. The result is cached outside the clone in a folder named after their
# versions, the compiler's and this script's, so a later run pays nothing; a build that did not finish
# leaves no folder behind.
# Prints the folder (an install prefix: include/, lib/, lib/pkgconfig/) as its last line.
#   scripts/windows-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${VYR_WINDOWS_DEPS_CACHE:-/var/cache/vyr-windows-deps}
jobs=${VYR_JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake

version() { dpkg-query -W -f='${Version}' "$1"; }
icu_version=$(version libicu-dev)
pugixml_version=$(version libpugixml-dev)
gtest_version=$(version googletest)
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
key="icu-${icu_version}_pugixml-${pugixml_version}_gtest-${gtest_version}_gcc-$(version g++-mingw-w64-x86-64-posix)_crt-$(version mingw-w64-x86-64-dev)_$recipe"
key=$(tr -c 'A-Za-z0-9._\n-' '_' <<<"$key")
prefix=$cache/$key

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
log() { echo "windows-deps: $*" >&2; }

# The private apt configuration: the same mirrors as the system's, as source entries, with their own
# lists. dpkg-source unpacks as the current user.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
cat >"$apt_dir/sources.list" <<'SOURCES'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
SOURCES
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=$(id -un)")
log "fetching the sources of icu $icu_version and pugixml $pugixml_version"
apt-get "${apt_options[@]}" -q update >&2
(cd "$work" && apt-get "${apt_options[@]}" -q source "icu=$icu_version" "pugixml=$pugixml_version" >&2)
icu_src=$(find "$work" -maxdepth 1 -type d -name 'icu-*' | head -n 1)
pugixml_src=$(find "$work" -maxdepth 1 -type d -name 'pugixml-*' | head -n 1)

# ICU's cross build runs the data tools of a native build of the same version.
log "ICU: native build of its tools"
mkdir -p "$work/icu-native"
(cd "$work/icu-native" && "$icu_src/source/configure" --disable-tests --disable-samples \
  --disable-extras --disable-layoutex >&2 && make -j "$jobs" >&2)

log "ICU: static Windows build with its data built in"
mkdir -p "$work/icu-windows"
(cd "$work/icu-windows" && \
  CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix CPPFLAGS=-DU_STATIC_IMPLEMENTATION \
  "$icu_src/source/configure" --host=x86_64-w64-mingw32 --with-cross-build="$work/icu-native" \
    --enable-static --disable-shared --with-data-packaging=static --disable-tests --disable-samples \
    --disable-extras --disable-layoutex --disable-tools --prefix="$prefix" >&2 && \
  make -j "$jobs" >&2)
# make install stops at the data library, whose name differs on this host, before the pkg-config
# files: the headers and the other libraries are in by then; the data library is copied and the
# pkg-config files written here, for the static libraries.
(cd "$work/icu-windows" && make install >&2) || true
cp "$work/icu-windows/lib/sicudt.a" "$prefix/lib/libsicudt.a"
icu_pc_version=$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"/\1/p' "$prefix/include/unicode/uvernum.h")
mkdir -p "$prefix/lib/pkgconfig"
write_icu_pc() {
  cat >"$prefix/lib/pkgconfig/$1.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: ICU $1, static
Version: $icu_pc_version
Cflags: -I\${includedir} -DU_STATIC_IMPLEMENTATION
Libs: -L\${libdir} $2
$3
PC
}
write_icu_pc icu-uc "-lsicuuc -lsicudt" ""
write_icu_pc icu-i18n "-lsicuin" "Requires: icu-uc"

log "pugixml"
cmake -S "$pugixml_src" -B "$work/pugixml" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build "$work/pugixml" -j "$jobs" >&2
cmake --install "$work/pugixml" >&2

log "GoogleTest"
cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build "$work/googletest" -j "$jobs" >&2
cmake --install "$work/googletest" >&2

rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
