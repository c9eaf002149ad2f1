#!/usr/bin/env bash
# libpng, zlib and libimagequant for the WebAssembly build, compiled by Debian's emscripten from
# Debian's own source packages: the releases that the native build links (libpng-dev,
# zlib1g-dev, libimagequant-dev as installed), so that the page decodes, writes and reduces
# colours exactly as xpmtool does. The sources come through a private apt configuration (no
# system file changes); the static libraries, headers and pkg-config files go to DIR/prefix,
# which the WebAssembly build's configure finds (cmake/wasm_deps.cmake).
#   DIR/apt      the private apt lists of Debian's source archives
#   DIR/src      the source packages, unpacked with Debian's patches
#   DIR/prefix   include/, lib/ (libz.a, libpng16.a, libimagequant.a), lib/pkgconfig/,
#                share/licenses/ (each library's licence)
#   DIR/prefix/versions.txt   what was built, from which source package; a later run with the
#                             same native versions and this same script does nothing
# The wasm libimagequant takes the SSE code path as Debian's amd64 build does (emscripten maps
# SSE to WebAssembly SIMD): its colour distance adds in another order without it, and picks
# other palettes (2 of 400 PNGs). It sorts with glibc's order of ties (16 of 35 PNGs differ with
# musl's qsort). OpenMP is left out: the page runs one thread.
# Usage: bash scripts/wasm_deps.sh [DIR]   (default build-wasm/deps)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=$(realpath -m "${1:-$ROOT/build-wasm/deps}")
PREFIX=$DIR/prefix
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# emcc's JavaScript optimiser needs acorn, which Debian keeps in /usr/share/nodejs (a configure
# script's test program is linked, so it runs).
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# Source package, then the native package whose version it must have.
readonly PACKAGES=("zlib zlib1g-dev" "libpng1.6 libpng-dev" "libimagequant libimagequant-dev")
readonly ARCHIVES=(
  "http://deb.debian.org/debian bookworm"
  "http://deb.debian.org/debian bookworm-updates"
  "http://deb.debian.org/debian-security bookworm-security"
)

say() { printf 'wasm_deps: %s\n' "$*"; }
fail() { printf 'wasm_deps: %s\n' "$*" >&2; exit 1; }

for tool in emcc emconfigure emmake emar apt-get dpkg-query dpkg-source make patch; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/packages.txt lists what the browser stage needs)"
done

native_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null ||
    fail "$1 is not installed: the native build's version decides which source to build"
}

# What this run builds: the native versions and this script's own text.
wanted() {
  local entry
  for entry in "${PACKAGES[@]}"; do
    read -r source native <<<"$entry"
    echo "native $source $(native_version "$native")"
  done
  echo "script $(cat "${BASH_SOURCE[0]}" "$ROOT"/scripts/wasm_deps/* | sha256sum | cut -c1-16)"
}

WANTED=$(wanted)
if [[ -f $PREFIX/versions.txt ]] && [[ "$(grep -v '^built ' "$PREFIX/versions.txt")" == "$WANTED" ]]; then
  say "up to date in $PREFIX"
  exit 0
fi

APT_DIR=$DIR/apt
APT_OPTIONS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
             -o Debug::NoLocking=1 -q)
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
for archive in "${ARCHIVES[@]}"; do echo "deb-src $archive main"; done >"$APT_DIR/sources.list"
say "reading Debian's source lists"
apt-get "${APT_OPTIONS[@]}" update >"$APT_DIR/update.log" 2>&1 ||
  { cat "$APT_DIR/update.log" >&2; fail "apt-get update of the source lists failed"; }

# The source version to build: the native one where the archive still has it, else the newest of
# the same upstream release (the archive keeps only the latest security update; a machine not yet
# upgraded has an older Debian revision of the same release).
source_version() {
  local source=$1 native=$2 upstream versions
  versions=$(apt-cache "${APT_OPTIONS[@]}" showsrc "$source" | sed -n 's/^Version: //p' | sort -u)
  if grep -qxF "$native" <<<"$versions"; then
    echo "$native"
    return
  fi
  upstream=${native%-*}
  grep -F "$upstream-" <<<"$versions" | sort -V | tail -n 1 | grep . ||
    fail "Debian's archive has no $source of upstream $upstream (native $native); it has: $versions"
}

rm -rf "$DIR/src" "$PREFIX"
mkdir -p "$DIR/src" "$PREFIX"
built=()
for entry in "${PACKAGES[@]}"; do
  read -r source native <<<"$entry"
  native_v=$(native_version "$native")
  version=$(source_version "$source" "$native_v")
  [[ $version == "$native_v" ]] ||
    say "note: $source $native_v (native) is gone from the archive; building $version, the same upstream release"
  say "fetching $source $version"
  (cd "$DIR/src" && apt-get "${APT_OPTIONS[@]}" --download-only source "$source=$version" \
    >"$DIR/src/$source.fetch.log" 2>&1) ||
    { cat "$DIR/src/$source.fetch.log" >&2; fail "apt-get source $source=$version failed"; }
  dsc=$(ls "$DIR/src/${source}_${version#*:}.dsc")
  dpkg-source --no-check -x "$dsc" "$DIR/src/$source" >"$DIR/src/$source.unpack.log" 2>&1 ||
    { cat "$DIR/src/$source.unpack.log" >&2; fail "dpkg-source -x $dsc failed"; }
  built+=("built $source $version")
done

# Each build's output goes to its log; a failure shows the log's end.
run_logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "failed: $* (whole log: $log)"; }
}

# zlib as Debian builds it for amd64 (-O3, UNALIGNED_OK), static.
say "building zlib"
cd "$DIR/src/zlib"
CFLAGS="-O3 -DUNALIGNED_OK" run_logged build.log emconfigure ./configure --static --prefix="$PREFIX"
run_logged build.log emmake make -j"$JOBS" libz.a
run_logged build.log emmake make install

# libpng with Debian's patches, static, without the hardware-specific filter code (the results are
# the same; emscripten has none of it).
say "building libpng"
cd "$DIR/src/libpng1.6"
run_logged build.log emconfigure ./configure --host=wasm32-unknown-emscripten --prefix="$PREFIX" \
  --disable-shared --enable-static --disable-hardware-optimizations \
  CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" CFLAGS="-O2"
run_logged build.log emmake make -j"$JOBS" libpng16.la
run_logged build.log emmake make install-libLTLIBRARIES install-pkgincludeHEADERS \
  install-nodist_pkgincludeHEADERS install-pkgconfigDATA install-header-links install-library-links

# libimagequant as Debian's amd64 build (SSE on, its own configure adding -O3), static, one thread,
# sorting as glibc does (scripts/wasm_deps/glibc_order_qsort.c says why).
say "building libimagequant"
cd "$DIR/src/libimagequant"
run_logged build.log patch -p1 -i "$ROOT/scripts/wasm_deps/libimagequant-emscripten-sse.patch"
run_logged build.log emconfigure ./configure --prefix="$PREFIX" --enable-sse CC=emcc \
  CFLAGS="-O2 -msimd128" --extra-cflags=-Dqsort=glibc_order_qsort
run_logged build.log emmake make -j"$JOBS" static imagequant.pc
run_logged build.log emcc -O2 -std=c99 -Wall -Werror -c "$ROOT/scripts/wasm_deps/glibc_order_qsort.c" \
  -o glibc_order_qsort.o
run_logged build.log emar rs libimagequant.a glibc_order_qsort.o
install -d "$PREFIX/lib/pkgconfig" "$PREFIX/include"
install -m 644 libimagequant.a "$PREFIX/lib/"
install -m 644 libimagequant.h "$PREFIX/include/"
install -m 644 imagequant.pc "$PREFIX/lib/pkgconfig/"

# Their licences, for the page's licence file.
install -d "$PREFIX/share/licenses"
install -m 644 "$DIR/src/zlib/LICENSE" "$PREFIX/share/licenses/zlib"
install -m 644 "$DIR/src/libpng1.6/LICENSE" "$PREFIX/share/licenses/libpng"
install -m 644 "$DIR/src/libimagequant/COPYRIGHT" "$PREFIX/share/licenses/libimagequant"
{
  echo "Built from Debian's source packages:"
  printf '%s\n' "${built[@]#built }" | sed 's/^/  /'
} >"$PREFIX/share/licenses/sources"

{
  echo "$WANTED"
  printf '%s\n' "${built[@]}"
} >"$PREFIX/versions.txt"
say "built into $PREFIX:"
sed 's/^/  /' "$PREFIX/versions.txt"
