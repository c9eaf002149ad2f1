#!/usr/bin/env bash
# The test command: installs what is missing, then runs each stage as a CMake workflow preset
# (configure, build, test; CMakePresets.json) and counts the tests from ctest's JUnit output.
#   native    build/          the filter, the stand-in host and kernel, the suite
#   release   build-release/  the native suite built as Release (-O3), for faults only optimisation shows
#   asan      build-asan/     the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   valgrind  build/          the native suite's programs under valgrind (ctest -T memcheck)
#   tsan      build-tsan/     the suite under ThreadSanitizer (the thread test among it)
#   windows   build-windows/  xpmfilter.dll, hostkernel.dll and the suite cross-built, run by wine64
#   clang     build-clang/    the native suite built with clang
#   package   build-package/  the package tests (label package): the install moved and used, the
#                             example host built from it, the .debs and lintian, the Windows SDK
#   browser   build-wasm/     the page (the filter compiled to WebAssembly) in headless Chromium,
#                             compared with xpmtool of build/; leaves the page's screenshot with
#                             the samples in build-wasm/page-screenshot.png and its timings in
#                             build-wasm/page-timings*.txt
#   fuzz      build-fuzz/     every libFuzzer target for FUZZ_SECONDS (default 60) seconds
# Every suite holds the GoogleTest cases (one ctest test each), the boundary checks
# (tests/check_boundary.sh) and the fuzz targets replaying their seeds and regression inputs.
# The Debian packages come from the one list, scripts/packages.txt (installing needs root and
# apt; with them present a stage needs neither). A stage that fails before it runs a test counts
# as one failure.
# Usage: bash scripts/test.sh [STAGE...]   (FUZZ_SECONDS=N to fuzz longer or shorter)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
<<<<<<< HEAD
readonly JOBS=$(nproc)
readonly FUZZ_SECONDS=${FUZZ_SECONDS:-60}

# The Debian packages of each stage.
readonly BASE_PACKAGES="cmake ninja-build g++ googletest libgtest-dev libpng-dev libxpm-dev \
pkg-config libclang-rt-14-dev binutils file libimagequant-dev zlib1g-dev x11-common gzip \
netpbm libgdk-pixbuf2.0-bin python3 python3-pil python3-pytest"
declare -A STAGE_PACKAGES=(
  [native]=$BASE_PACKAGES
  [release]=$BASE_PACKAGES
  [asan]=$BASE_PACKAGES
  [valgrind]="$BASE_PACKAGES valgrind"
  [tsan]=$BASE_PACKAGES
  [windows]="$BASE_PACKAGES g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64"
  [package]="$BASE_PACKAGES dpkg-dev g++-mingw-w64-x86-64-posix mingw-w64-tools llvm-14"
  [browser]="$BASE_PACKAGES emscripten chromium chromium-driver python3-selenium python3-pytest \
python3-pil"
  [fuzz]="cmake ninja-build clang libclang-rt-14-dev libpng-dev"
)
=======
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
>>>>>>> e49342b (Test command: each stage a CMake workflow preset, counted from ctest's JUnit file; one list of Debian packages for every script; the package checks as ctest tests (package preset): the moved install, the example C host built from it through pkg-config and find_package, Debian packages by debhelper with lintian clean, the Windows SDK zip with the example host's own hostkernel.dll and both import libraries under wine; a clang stage; fuzzers as tests, FuzzedDataProvider.h where it is installed; demo and bench through presets)

RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT

log() { printf '\n=== %s\n' "$*"; }

# The JUnit file's counts as "passed failed" into the stage's record.
count_junit() {
  local suite tests failures skipped
  suite=$(tr '\n\t' '  ' <"$1" | grep -o '<testsuite [^>]*>' | head -n 1)
  tests=$(sed -nE 's/.* tests="([0-9]+)".*/\1/p' <<<"$suite")
  failures=$(sed -nE 's/.* failures="([0-9]+)".*/\1/p' <<<"$suite")
  skipped=$(sed -nE 's/.* skipped="([0-9]+)".*/\1/p' <<<"$suite")
  echo "$((tests - failures - ${skipped:-0})) $failures" >"$RESULTS/$STAGE.counts"
}

# A stage that is a workflow preset (of the stage's name unless given); the test preset writes
# BUILD/junit.xml.
workflow() {
  local build=$1 preset=${2:-$STAGE} status=0
  rm -f "$build/junit.xml"
  cmake --workflow --preset "$preset" || status=$?
  [[ -f "$build/junit.xml" ]] && count_junit "$build/junit.xml"
  return "$status"
}

stage_deps() {
  local wanted=("${STAGES[@]/deps/}")
  mapfile -t packages < <(packages_for "${wanted[@]}" | sort -u)
  ((${#packages[@]} > 0)) || return 0
  install_missing "${packages[@]}"
}

<<<<<<< HEAD
stage_native() {
  build_preset native
  run_ctest --preset native
}

stage_release() {
  build_preset release
  run_ctest --preset release
}

stage_asan() {
  build_preset asan
  run_ctest --preset asan
}

# valgrind runs each test labelled memcheck (the project's own programs, not the shell of a
# script test); any memcheck error or lost block fails the test.
stage_valgrind() {
  build_preset native  # up to date after the native stage; never stale binaries
  # (memcheck mode reads the build tree's DartConfiguration.tcl, which a test preset does not find)
  run_ctest --test-dir build -T memcheck -L memcheck --output-on-failure --no-tests=error
}

stage_tsan() {
  build_preset tsan
  run_ctest --preset tsan
}

stage_windows() {
  build_preset windows
  run_ctest --preset windows
}

# The package checks: each prints "ok: WHAT" or "FAILED: WHAT" after what the check printed, and
# the stage counts them.
PASSED=0
FAILED=0
check() {
  local what=$1 status=0
  shift
  "$@" >"$RESULTS/check.log" 2>&1 || status=$?
  sed 's/^/  /' "$RESULTS/check.log" | tail -n 30
  if ((status == 0)); then
    echo "ok: $what"
    PASSED=$((PASSED + 1))
  else
    echo "FAILED: $what"
    FAILED=$((FAILED + 1))
  fi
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
  work=$(mktemp -d "$RESULTS/convert.XXXXXX")
  "$tool" --version
  "$tool" convert samples/gradient24.xpm "$work/gradient24.png"
  "$tool" convert "$work/gradient24.png" "$work/gradient24.xpm"
  "$tool" info samples/gradient24.xpm "$work/gradient24.xpm" | tee "$work/info.txt"
  sed 's/^[^:]*: //' "$work/info.txt" | uniq | awk 'END { exit NR != 1 }'
  # The filter that did the work is the tree's own, not the build's.
  LD_DEBUG=files "$tool" info samples/icon.xpm 2>&1 |
    grep -E 'file=.*xpmfilter\.so.*dynamically loaded' | grep -F "$tree/"
}

# The Python package below $1 (a prefix) opens a sample through Pillow and saves it, with the
# libraries and the filter of that tree.
python_reads() {
  local tree=$1
  PYTHONPATH="$tree/lib/python3/dist-packages" XPMFILTER='' /usr/bin/python3 -c '
import io, sys, PIL.Image, xpmfilter
image = PIL.Image.open("samples/transparent.xpm")
out = io.BytesIO()
image.save(out, format="XPM")
assert PIL.Image.open(out).info["transparency"] == 0
maps = [line.split()[-1] for line in open("/proc/self/maps") if "xpm" in line]
print("\n".join(sorted(set(maps))))
assert all(path.startswith(sys.argv[1] + "/") for path in maps), maps
' "$tree"
}

runpath_is_relative() {
  readelf -d "$1" | grep -E 'RUNPATH' | grep -F '[$ORIGIN/'
}

# The entries of an archive (dpkg-deb -c or a zip listing) are exactly those given, apart from
# directories.
lists_exactly() {
  local listing=$1
  shift
  diff <(printf '%s\n' "$@" | sort) <(grep -v '/$' "$listing" | sort)
}

stage_package() {
  local work=$RESULTS/package
  mkdir -p "$work"
  build_preset native

  log "install into a prefix, move it, convert"
  cmake --install build --prefix "$work/prefix"
  mv "$work/prefix" "$work/moved"
  find "$work/moved" -type f | sed "s|^$work/moved/||" | sort
  check "installed tree" has_files "$work/moved" bin/xpmtool lib/xpmfilter/xpmfilter.so \
    lib/libxpmfilter-standin.so.1 share/man/man1/xpmtool.1 \
    share/bash-completion/completions/xpmtool share/doc/xpmfilter/README.md
  check "xpmtool's RUNPATH relative to \$ORIGIN" runpath_is_relative "$work/moved/bin/xpmtool"
  check "moved install converts" converts "$work/moved/bin/xpmtool" "$work/moved"
  check "moved install's Python package reads and writes" python_reads "$work/moved"
  if command -v man >/dev/null; then
    check "man page formats" bash -c "MANWIDTH=80 man -l '$work/moved/share/man/man1/xpmtool.1' >/dev/null"
  fi

  log "the .deb"
  rm -rf build/packages
  (cd build && cpack -G DEB)
  local deb
  deb=$(ls build/packages/*.deb)
  dpkg-deb -I "$deb"
  dpkg-deb -c "$deb" | tee "$work/deb.txt"
  awk '{ print $6 }' "$work/deb.txt" >"$work/deb.list"
  check ".deb contents" lists_exactly "$work/deb.list" ./usr/bin/xpmtool \
    ./usr/lib/xpmfilter/xpmfilter.so ./usr/lib/libxpmfilter-standin.so.1.0.0 \
    ./usr/lib/libxpmfilter-standin.so.1 ./usr/lib/libxpmfilter-standin.so \
    ./usr/include/xpmfilter/kernel.h ./usr/include/xpmfilter/records.h \
    ./usr/include/xpmfilter/picture.h ./usr/lib/libxpmhost.so.1.0.0 ./usr/lib/libxpmhost.so.1 \
    ./usr/lib/libxpmhost.so ./usr/lib/python3/dist-packages/xpmfilter/__init__.py \
    ./usr/lib/python3/dist-packages/xpmfilter/_api.py \
    ./usr/lib/python3/dist-packages/xpmfilter/_pillow.py \
    ./usr/lib/python3/dist-packages/xpmfilter/_location.py \
    ./usr/lib/pkgconfig/xpmfilter.pc ./usr/lib/cmake/xpmfilter/xpmfilterConfig.cmake \
    ./usr/lib/cmake/xpmfilter/xpmfilterConfigVersion.cmake \
    ./usr/lib/cmake/xpmfilter/xpmfilterTargets.cmake \
    ./usr/lib/cmake/xpmfilter/xpmfilterTargets-relwithdebinfo.cmake \
    ./usr/share/man/man1/xpmtool.1 ./usr/share/bash-completion/completions/xpmtool \
    ./usr/share/doc/xpmfilter/README.md ./usr/share/doc/xpmfilter/LICENSE
  check ".deb depends on libpng" bash -c "dpkg-deb -f '$deb' Depends | grep libpng"
  dpkg -x "$deb" "$work/root"
  check ".deb unpacked into a scratch root converts" converts "$work/root/usr/bin/xpmtool" \
    "$work/root/usr"
  check ".deb recommends Pillow" bash -c "dpkg-deb -f '$deb' Recommends | grep python3-pil"
  check ".deb's Python package reads and writes in the scratch root" python_reads \
    "$work/root/usr"

  log "the Windows .zip"
  build_preset windows
  rm -rf build-windows/packages
  (cd build-windows && cpack -G ZIP)
  local zip
  zip=$(ls build-windows/packages/*.zip)
  cmake -E tar tf "$zip" | tee "$work/zip.list"
  local top
  top=$(basename "$zip" .zip)
  check ".zip contents" lists_exactly "$work/zip.list" "$top/bin/xpmfilter.dll" \
    "$top/bin/hostkernel.dll" "$top/lib/hostkernel.def" "$top/lib/libhostkernel.dll.a" \
    "$top/lib/hostkernel.lib" "$top/include/xpmfilter/kernel.h" "$top/include/xpmfilter/records.h" \
    "$top/examples/host.c" "$top/examples/kernel.c" "$top/README.md" "$top/LICENSE"

  count "$PASSED" "$FAILED"
  ((FAILED == 0))
}
=======
stage_native() { workflow build; }
stage_release() { workflow build-release; }
stage_asan() { workflow build-asan; }
stage_tsan() { workflow build-tsan; }
stage_windows() { workflow build-windows; }
stage_clang() { workflow build-clang; }
stage_package() { workflow build-package; }
stage_fuzz() { workflow build-fuzz; }
>>>>>>> e49342b (Test command: each stage a CMake workflow preset, counted from ctest's JUnit file; one list of Debian packages for every script; the package checks as ctest tests (package preset): the moved install, the example C host built from it through pkg-config and find_package, Debian packages by debhelper with lintian clean, the Windows SDK zip with the example host's own hostkernel.dll and both import libraries under wine; a clang stage; fuzzers as tests, FuzzedDataProvider.h where it is installed; demo and bench through presets)

# The page in a real browser: xpmtool of the native build is the oracle, and real icons come from
# Debian packages (scripts/real_icons.sh).
stage_browser() {
  local status=0
  cmake --preset native
  cmake --build --preset native --target xpmtool
  bash scripts/real_icons.sh build-wasm/icons
  workflow build-wasm wasm || status=$?
  cat build-wasm/page-timings.txt build-wasm/page-timings-large.txt || true
  echo "screenshot of the page with the samples: build-wasm/page-screenshot.png"
  return "$status"
}

# valgrind runs each test labelled memcheck (the project's own programs, not the shell of a
# script test); any memcheck error or lost block fails the test. Memcheck mode reads the build
# tree's DartConfiguration.tcl, which no test preset reaches, so it runs in build/ itself, and it
# writes no JUnit file: the counts come from its own record of each test's status.
stage_valgrind() {
  local status=0 record
  cmake --preset native
  cmake --build --preset native
  ctest --test-dir build -T memcheck -L memcheck --output-on-failure --no-tests=error || status=$?
  record=build/Testing/$(head -n 1 build/Testing/TAG)/DynamicAnalysis-Test.xml
  if [[ -f $record ]]; then
    echo "$(grep -c '<Test Status="passed"' "$record") $(grep -c '<Test Status="failed"' "$record")" \
      >"$RESULTS/$STAGE.counts"
  fi
  return "$status"
}

# Arguments pick stages (for example `bash scripts/test.sh native windows`); default: all.
STAGES=(deps native release asan valgrind tsan windows clang package browser fuzz)
if (($# > 0)); then
  for wanted in "$@"; do
    [[ " ${STAGES[*]} " == *" $wanted "* ]] || { echo "unknown stage: $wanted" >&2; exit 2; }
  done
  STAGES=(deps "${@/#deps/}")
  read -ra STAGES <<<"${STAGES[*]}"
fi
declare -A STATUS SECONDS_TAKEN
overall=0
for STAGE in "${STAGES[@]}"; do
  log "stage $STAGE"
  started=$SECONDS
  set +e
  (
    set -euo pipefail
    "stage_$STAGE"
  )
  status=$?
  set -e
  SECONDS_TAKEN[$STAGE]=$((SECONDS - started))
  if ((status == 0)); then
    STATUS[$STAGE]=ok
  else
    STATUS[$STAGE]=FAILED
    overall=1
  fi
  # The deps stage must succeed for anything else to mean something.
  if [[ $STAGE == deps && $status != 0 ]]; then break; fi
done

log "summary"
total_passed=0
total_failed=0
for STAGE in "${STAGES[@]}"; do
  [[ -n "${STATUS[$STAGE]:-}" ]] || STATUS[$STAGE]="not run"
  counts=""
  p=0 f=0
  [[ -f "$RESULTS/$STAGE.counts" ]] && read -r p f <"$RESULTS/$STAGE.counts"
  [[ -f "$RESULTS/$STAGE.counts" ]] && counts="$p passed, $f failed"
  # A stage that failed without a failing test (a build error, a crashed runner) is a failure too.
  if [[ ${STATUS[$STAGE]} == FAILED ]] && ((f == 0)); then
    f=1
    counts+="${counts:+; }stage failed"
  fi
  total_passed=$((total_passed + p))
  total_failed=$((total_failed + f))
  printf '%-9s %-8s %5ss  %s\n' "$STAGE" "${STATUS[$STAGE]}" "${SECONDS_TAKEN[$STAGE]:-0}" "$counts"
done
printf 'total time %ss\n' "$SECONDS"
echo "$total_passed passed, $total_failed failed"
exit "$overall"
