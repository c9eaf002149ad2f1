#!/usr/bin/env bash
# The package tests (ctest -L package, the package preset): each is one check of this script.
#   checks.sh CHECK SOURCE_DIR BUILD_DIR WORK_DIR
# WORK_DIR holds what the checks make: the moved install (moved/), the .debs (deb/), the Windows
# SDK (windows/). Checks that need another's output run after it (ctest fixtures).
set -euo pipefail

readonly CHECK=$1 SOURCE=$2 BUILD=$3 WORK=$4
readonly MOVED=$WORK/moved
readonly MINGW=x86_64-w64-mingw32
cd "$SOURCE"

# The images the example hosts load: the samples, and the XPM files the system has.
images() {
  printf '%s\n' "$SOURCE"/samples/*.xpm
  find /usr/share/pixmaps -maxdepth 1 -name '*.xpm' 2>/dev/null | sort || true
}

# What a host prints for each image (HOST FILTER IMAGE), or "failed": compared with the host
# kit's reading of the same files, so each host must load every file exactly.
host_report() {
  local image line
  while read -r image; do
    if line=$("$@" "$image" 2>/dev/null | tr -d '\r'); then
      echo "$(basename "$image"): $line"
    else
      echo "$(basename "$image"): failed"
    fi
  done < <(images)
}

reference_report() {
  local image
  while read -r image; do
    echo "$(basename "$image"): $("$BUILD/example_reference" "$image")"
  done < <(images)
}

loads_like_the_reference() {
  diff <(reference_report) <(host_report "$@")
  echo "$(images | wc -l) images loaded as the host kit loads them"
}

# The Python package at $2 opens a sample through Pillow and saves it, with the libraries and the
# filter below $1 alone.
python_reads() {
  local tree=$1 packages=$2
  PYTHONPATH=$packages XPMFILTER='' /usr/bin/python3 -c '
import io, sys, PIL.Image, xpmfilter
image = PIL.Image.open("samples/transparent.xpm")
out = io.BytesIO()
image.save(out, format="XPM")
back = PIL.Image.open(out)
back.load()
assert back.info["transparency"] == 0
maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if "xpm" in line})
print("\n".join(maps))
assert maps and all(path.startswith(sys.argv[1] + "/") for path in maps), maps
' "$tree"
}

# Every path given exists below the directory $1.
has_files() {
  local root=$1 path
  shift
  for path in "$@"; do
    [[ -e "$root/$path" ]] || { echo "missing: $root/$path"; return 1; }
  done
}

# xpmtool at $1 converts a sample XPM to PNG and back, and the result holds the same picture;
# the filter it loads lies below $2.
converts() {
  local tool=$1 tree=$2 work
  work=$(mktemp -d "$WORK/convert.XXXXXX")
  "$tool" --version
  "$tool" convert samples/gradient24.xpm "$work/gradient24.png"
  "$tool" convert "$work/gradient24.png" "$work/gradient24.xpm"
  "$tool" info samples/gradient24.xpm "$work/gradient24.xpm" | tee "$work/info.txt"
  sed 's/^[^:]*: //' "$work/info.txt" | uniq | awk 'END { exit NR != 1 }'
  # The filter that did the work is the tree's own, not the build's.
  LD_DEBUG=files "$tool" info samples/icon.xpm 2>&1 |
    grep -E 'file=.*xpmfilter\.so.*dynamically loaded' | grep -F "$tree/"
}

# The entries of a listing are exactly those given, apart from directories.
lists_exactly() {
  local listing=$1
  shift
  diff <(printf '%s\n' "$@" | sort) <(grep -v '/$' "$listing" | sort)
}

check_install() {
  rm -rf "$WORK"
  mkdir -p "$WORK"
  cmake --install "$BUILD" --prefix "$WORK/prefix"
  mv "$WORK/prefix" "$MOVED"
  find "$MOVED" -type f | sed "s|^$MOVED/||" | sort
}

check_installed_files() {
  has_files "$MOVED" bin/xpmtool lib/xpmfilter/xpmfilter.so lib/libxpmfilter-standin.so.1 \
    lib/libxpmfilter-standin.so include/xpmfilter/records.h include/xpmfilter/kernel.h \
    lib/pkgconfig/xpmfilter.pc lib/cmake/xpmfilter/xpmfilterConfig.cmake \
    share/man/man1/xpmtool.1 share/bash-completion/completions/xpmtool \
    share/doc/xpmfilter/README.md share/doc/xpmfilter/LICENSE share/doc/xpmfilter/examples/host.c
}

check_runpath() {
  readelf -d "$MOVED/bin/xpmtool" | grep -E 'RUNPATH' | grep -F '[$ORIGIN/'
}

check_moved_converts() { converts "$MOVED/bin/xpmtool" "$MOVED"; }

check_moved_python() { python_reads "$MOVED" "$MOVED/lib/python3/dist-packages"; }

check_man_page() { MANWIDTH=80 man -l "$MOVED/share/man/man1/xpmtool.1" >/dev/null; }

# The example host in C, built from the moved install alone through pkg-config: its own kernel,
# the headers, and the plugin's path from the module.
check_example_pkgconfig() {
  local out=$WORK/example-pkgconfig cflags plugin
  mkdir -p "$out"
  export PKG_CONFIG_PATH=$MOVED/lib/pkgconfig
  cflags=$(pkg-config --cflags xpmfilter)
  plugin=$(pkg-config --variable=plugin xpmfilter)
  echo "cflags: $cflags"$'\n'"plugin: $plugin"
  [[ -f $plugin ]]
  # shellcheck disable=SC2086
  cc -std=c11 -pedantic -Wall -Wextra -Werror $cflags -rdynamic -o "$out/example_host" \
    "$MOVED/share/doc/xpmfilter/examples/host.c" "$MOVED/share/doc/xpmfilter/examples/kernel.c" \
    -ldl
  loads_like_the_reference "$out/example_host" "$plugin"
}

# The same host built by CMake through find_package(xpmfilter) from the moved install.
check_example_cmake() {
  local out=$WORK/example-cmake plugin
  cmake -S "$MOVED/share/doc/xpmfilter/examples" -B "$out" -G Ninja \
    -DCMAKE_PREFIX_PATH="$MOVED" -DCMAKE_C_FLAGS="-pedantic -Wall -Wextra -Werror" |
    tee "$WORK/example-cmake.log"
  cmake --build "$out"
  plugin=$(sed -n 's/^-- xpmfilter plugin: //p' "$WORK/example-cmake.log")
  echo "plugin: $plugin"
  [[ $plugin == "$MOVED/"* ]]
  loads_like_the_reference "$out/example_host" "$plugin"
}

case "$CHECK" in
  install | installed_files | runpath | moved_converts | moved_python | man_page | \
    example_pkgconfig | example_cmake)
    "check_$CHECK" ;;
  *)
    # shellcheck source=tests/package/debian.sh
    source "$SOURCE/tests/package/debian.sh"
    # shellcheck source=tests/package/windows.sh
    source "$SOURCE/tests/package/windows.sh"
    declare -F "check_$CHECK" >/dev/null || { echo "unknown check: $CHECK" >&2; exit 2; }
    "check_$CHECK" ;;
esac
