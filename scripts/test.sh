#!/usr/bin/env bash
# The test command: builds every target and runs every test, each configuration from
# CMakePresets.json. Stages:
#   native    build/          the filter, the stand-in host and kernel, the suite under ctest
#   release   build-release/  the native suite built as Release (-O3), for faults only optimisation shows
#   asan      build-asan/     the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   valgrind  build/          the native suite's programs under valgrind (ctest -T memcheck)
#   tsan      build-tsan/     the suite under ThreadSanitizer (the thread test among it)
#   windows   build-windows/  xpmfilter.dll, hostkernel.dll and the suite cross-built, run by wine64
#   package   build/, build-windows/  install into a prefix that is then moved, and convert with
#                             it; the .deb (contents, dependencies, unpacked into a scratch root and
#                             run there) and the Windows .zip (contents)
#   browser   build-wasm/     the page (the filter compiled to WebAssembly) in headless Chromium,
#                             compared with xpmtool of build/; leaves the page's screenshot with
#                             the samples in build-wasm/page-screenshot.png and its timings in
#                             build-wasm/page-timings*.txt
#   fuzz      build-fuzz/     every libFuzzer target for FUZZ_SECONDS (default 60) seconds
# Every suite holds the GoogleTest cases (one ctest test each), the boundary check
# (tests/check_boundary.sh) and the fuzz targets replaying their seeds and regression inputs.
# Each stage first installs the Debian packages it needs that are missing (that needs root and
# apt); with its packages present a stage needs neither.
# The closing line counts ctest tests, package checks and fuzzer runs; a stage that fails before
# it runs anything counts as one failure.
# Usage: bash scripts/test.sh [STAGE...]   (FUZZ_SECONDS=N to fuzz longer or shorter)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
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

RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT

log() { printf '\n=== %s\n' "$*"; }

# Records a stage's test counts.
count() { echo "$1 $2" >"$RESULTS/$STAGE.counts"; }

# Configures and builds a preset's tree.
build_preset() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$JOBS"
}

# Runs ctest with the options given (a test preset, or a build tree) and records the counts from
# its closing line.
run_ctest() {
  local output status=0
  output="$RESULTS/$STAGE.ctest"
  ctest -j "$JOBS" "$@" 2>&1 | tee "$output" || status=$?
  local line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$output" | tail -n 1 || true)
  if [[ -n "$line" ]]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    count $((total - failed)) "$failed"
  fi
  return "$status"
}

stage_deps() {
  local packages=() words=() stage
  for stage in "${STAGES[@]}"; do
    [[ $stage == deps ]] && continue
    # Every word of the list, whatever lines it spans.
    read -ra words -d '' <<<"${STAGE_PACKAGES[$stage]}" || true
    packages+=("${words[@]}")
  done
  ((${#packages[@]} > 0)) || return 0
  mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
  install_missing "${packages[@]}"
}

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

# The page in a real browser: xpmtool of the native build is the oracle, and real icons come from
# Debian packages (scripts/real_icons.sh).
stage_browser() {
  cmake --preset native
  cmake --build --preset native -j "$JOBS" --target xpmtool
  build_preset wasm
  bash scripts/real_icons.sh build-wasm/icons
  run_ctest --preset wasm
  cat build-wasm/page-timings.txt build-wasm/page-timings-large.txt
  echo "screenshot of the page with the samples: build-wasm/page-screenshot.png"
}

stage_fuzz() {
  local output=$RESULTS/fuzz.log status=0
  bash scripts/fuzz.sh "$FUZZ_SECONDS" 2>&1 | tee "$output" || status=$?
  local passed failed
  passed=$(grep -cE '^fuzz_[a-z_]+: ok' "$output" || true)
  failed=$(grep -cE '^fuzz_[a-z_]+: FAILED' "$output" || true)
  count "$passed" "$failed"
  ((passed + failed > 0)) || { echo "no fuzzer ran" >&2; return 1; }
  return "$status"
}

# Arguments pick stages (for example `bash scripts/test.sh native windows`); default: all.
STAGES=(deps native release asan valgrind tsan windows package browser fuzz)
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
