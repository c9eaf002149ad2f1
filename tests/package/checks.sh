#!/usr/bin/env bash
# The package tests (ctest -L package, the package preset): each is one check of this script.
#   checks.sh CHECK SOURCE_DIR BUILD_DIR WORK_DIR
# WORK_DIR holds what the checks make: the moved install (moved/), the .debs (deb/), the Windows
# SDK (windows/), the scratch Debian root (scratch-root/). Checks that need another's output run
# after it (ctest fixtures).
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

# A host ($@: the program and its arguments before IMAGE OUT) saves every image the host kit
# loads; each saved file then loads through the example host SAVED_CHECKER (an array: the
# program and its arguments before IMAGE) exactly as the original does through the host kit.
saves_what_it_loads() {
  local out=$WORK/saved.$RANDOM image saved reference count=0
  mkdir -p "$out"
  while read -r image; do
    reference=$("$BUILD/example_reference" "$image")
    [[ $reference != failed ]] || continue
    saved=$out/$(basename "$image")
    "$@" "$image" "$saved" >/dev/null || { echo "cannot save $(basename "$image")"; return 1; }
    [[ $("${SAVED_CHECKER[@]}" "$saved" | tr -d '\r') == "$reference" ]] ||
      { echo "saved differently: $(basename "$image")"; return 1; }
    count=$((count + 1))
  done < <(images)
  echo "$count images saved and loaded back alike"
}

# The example host, built with AddressSanitizer from the examples in $1 (its compiler's flags
# after the filter $2), refuses each image of a width or height of 0 or less with the reason (a
# 68-byte file of width -3 made the example read past its rows), and fails on no file of the
# fuzz corpus.
refuses_empty_images() {
  local sources=$1 filter=$2 host=$WORK/example_host_asan empty=$WORK/empty-images file status
  local size refused=0
  shift 2
  cc -std=c11 -g -fsanitize=address,undefined -fno-sanitize-recover=all "$@" -rdynamic \
    -o "$host" "$sources/host.c" "$sources/kernel.c" -ldl
  mkdir -p "$empty"
  for size in "-3 2" "0 3" "4 -1" "4 0" "-2147483648 1"; do
    printf '/* XPM */\nstatic char *n[] = {\n"%s 1 1",\n"a c #000000",\n"",\n""\n};\n' "$size" \
      >"$empty/${size/ /x}.xpm"
  done
  while read -r file; do
    status=0
    ASAN_OPTIONS=exitcode=99:allocator_may_return_null=1 UBSAN_OPTIONS=exitcode=99 \
      "$host" "$filter" "$file" >/dev/null 2>"$WORK/refusal.txt" || status=$?
    ((status < 2)) || { echo "status $status on $file"; cat "$WORK/refusal.txt"; return 1; }
    if [[ $file == "$empty"/* ]]; then
      grep 'refused: the image has no pixels' "$WORK/refusal.txt" ||
        { cat "$WORK/refusal.txt"; return 1; }
      refused=$((refused + 1))
    fi
  done < <(find "$empty" "$SOURCE/fuzz/corpus" -type f | sort)
  ((refused == 5))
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

# No file below $1 holds a path below the directories given after it (the source and build
# trees), compiled in or written out, but for the paths below the prefix the files were
# installed to ($INSTALLED_PREFIX, when set), which the pkg-config modules name.
holds_no_path() {
  local tree=$1 path found
  shift
  for path in "$@"; do
    found=$(grep -raoh -- "${path//./\\.}[[:alnum:]/._+-]*" "$tree" |
      grep -v "^${INSTALLED_PREFIX:-//none}" | sort -u || true)
    [[ -z $found ]] || {
      echo "build paths below $tree:"$'\n'"$found"
      grep -rlF -- "$path" "$tree"
      return 1
    }
  done
  echo "no file below $tree holds a path below $*"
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
  # Stripped, as a package installs it: the debug information names the sources.
  cmake --install "$BUILD" --prefix "$WORK/prefix" --strip
  mv "$WORK/prefix" "$MOVED"
  find "$MOVED" -type f | sed "s|^$MOVED/||" | sort
}

check_installed_files() {
  has_files "$MOVED" bin/xpmtool lib/xpmfilter/xpmfilter.so lib/libxpmfilter-standin.so.1 \
    lib/libxpmfilter-standin.so lib/libxpmhost.so.1 include/xpmfilter/records.h \
    include/xpmfilter/kernel.h include/xpmfilter/standin.h include/xpmfilter/picture.h \
    lib/pkgconfig/xpmfilter.pc lib/pkgconfig/xpmfilter-standin.pc lib/pkgconfig/xpmhost.pc \
    lib/cmake/xpmfilter/xpmfilterConfig.cmake share/man/man1/xpmtool.1 \
    share/bash-completion/completions/xpmtool share/doc/xpmfilter/README.md \
    share/doc/xpmfilter/LICENSE share/doc/xpmfilter/examples/host.c \
    share/doc/xpmfilter/examples/picture.c
}

check_no_build_path() { INSTALLED_PREFIX=$WORK/prefix holds_no_path "$MOVED" "$SOURCE" "$BUILD"; }

# Without its plugin a moved tree's xpmtool and libxpmhost look for it in that tree's plugin
# directory and nowhere else (no path of the build tree, no library search path).
check_missing_plugin() {
  local tree=$WORK/moved-without-plugin
  rm -rf "$tree"
  cp -a "$MOVED" "$tree"
  rm "$tree/lib/xpmfilter/xpmfilter.so"
  XPMFILTER='' "$tree/bin/xpmtool" --version | tee "$WORK/missing-plugin.txt"
  # The kernel library's path as the loader found it, through xpmtool's RUNPATH.
  grep -qE "filter: none can be loaded \\($tree/(bin/\\.\\./)?lib/xpmfilter/xpmfilter\\.so: cannot open" \
    "$WORK/missing-plugin.txt"
  ! XPMFILTER='' PYTHONPATH=$tree/lib/python3/dist-packages /usr/bin/python3 -c '
import PIL.Image, xpmfilter
PIL.Image.open("samples/icon.xpm").load()' 2>"$WORK/missing-plugin-python.txt"
  grep -F "$tree/lib/xpmfilter/xpmfilter.so" "$WORK/missing-plugin-python.txt"
}

check_runpath() {
  readelf -d "$MOVED/bin/xpmtool" | grep -E 'RUNPATH' | grep -F '[$ORIGIN/'
}

check_moved_converts() { converts "$MOVED/bin/xpmtool" "$MOVED"; }

check_moved_python() { python_reads "$MOVED" "$MOVED/lib/python3/dist-packages"; }

check_man_page() { MANWIDTH=80 man -l "$MOVED/share/man/man1/xpmtool.1" >/dev/null; }

# The modules hold plain paths below the prefix they were installed to, and --define-prefix
# moves them with the tree.
check_pkgconfig_modules() {
  local module
  for module in xpmfilter xpmfilter-standin xpmhost; do
    grep -qx "prefix=$WORK/prefix" "$MOVED/lib/pkgconfig/$module.pc"
    ! grep -E 'pcfiledir|\.\.' "$MOVED/lib/pkgconfig/$module.pc"
  done
  PKG_CONFIG_PATH=$MOVED/lib/pkgconfig pkg-config --define-prefix --cflags --libs xpmhost |
    tee "$WORK/xpmhost.flags"
  grep -qx -- "-I$MOVED/include -L$MOVED/lib -lxpmhost *" "$WORK/xpmhost.flags"
}

# The example hosts in C, built from the moved install alone through pkg-config: host.c with its
# own kernel, the headers and the plugin's path from xpmfilter; picture.c over libxpmhost from
# xpmhost, as `cc app.c $(pkg-config --cflags --libs xpmhost)`. Each loads every image as the
# host kit does and saves it as it loads it; host.c refuses images of no pixels.
check_example_pkgconfig() {
  local out=$WORK/example-pkgconfig examples=$MOVED/share/doc/xpmfilter/examples cflags plugin
  mkdir -p "$out"
  export PKG_CONFIG_PATH=$MOVED/lib/pkgconfig
  cflags=$(pkg-config --define-prefix --cflags xpmfilter)
  plugin=$(pkg-config --define-prefix --variable=plugin xpmfilter)
  echo "cflags: $cflags"$'\n'"plugin: $plugin"
  [[ -f $plugin ]]
  # shellcheck disable=SC2086
  cc -std=c11 -pedantic -Wall -Wextra -Werror $cflags -rdynamic -o "$out/example_host" \
    "$examples/host.c" "$examples/kernel.c" -ldl
  # shellcheck disable=SC2046
  cc -std=c11 -pedantic -Wall -Wextra -Werror -o "$out/example_picture" "$examples/picture.c" \
    $(pkg-config --define-prefix --cflags --libs xpmhost)
  loads_like_the_reference "$out/example_host" "$plugin"
  SAVED_CHECKER=("$out/example_host" "$plugin")
  saves_what_it_loads "$out/example_host" "$plugin"
  LD_LIBRARY_PATH=$MOVED/lib saves_what_it_loads "$out/example_picture"
  # shellcheck disable=SC2086
  refuses_empty_images "$examples" "$plugin" $cflags
}

# The same hosts built by CMake through find_package(xpmfilter) from the moved install.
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
  SAVED_CHECKER=("$out/example_host" "$plugin")
  saves_what_it_loads "$out/example_picture"
}

case "$CHECK" in
  install | installed_files | no_build_path | missing_plugin | runpath | moved_converts | \
    moved_python | man_page | pkgconfig_modules | example_pkgconfig | example_cmake)
    "check_$CHECK" ;;
  *)
    # shellcheck source=tests/package/debian.sh
    source "$SOURCE/tests/package/debian.sh"
    # shellcheck source=tests/package/windows.sh
    source "$SOURCE/tests/package/windows.sh"
    declare -F "check_$CHECK" >/dev/null || { echo "unknown check: $CHECK" >&2; exit 2; }
    "check_$CHECK" ;;
esac
