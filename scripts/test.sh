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
#   browser   build-wasm/     the page (the filter compiled to WebAssembly, with libpng, zlib and
#                             libimagequant from scripts/wasm_deps.sh) in headless Chromium,
#                             compared with xpmtool of build/, checked by axe-core; leaves its
#                             screenshots in build-wasm/page-screenshot.png (the samples),
#                             page-batch.png (200 files) and page-enlarged.png (one file
#                             enlarged), its timings in build-wasm/page-timings*.txt and
#                             what refused bombs cost in build-wasm/page-bombs.txt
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
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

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

stage_native() { workflow build; }
stage_release() { workflow build-release; }
stage_asan() { workflow build-asan; }
stage_tsan() { workflow build-tsan; }
stage_windows() { workflow build-windows; }
stage_clang() { workflow build-clang; }
stage_package() { workflow build-package; }
stage_fuzz() { workflow build-fuzz; }

# The page in a real browser: xpmtool of the native build is the oracle, and real icons come from
# Debian packages (scripts/real_icons.sh).
stage_browser() {
  local status=0
  cmake --preset native
  cmake --build --preset native --target xpmtool
  bash scripts/real_icons.sh build-wasm/icons
  bash scripts/wasm_deps.sh build-wasm/deps
  # axe-core, which the page's test runs in both colour schemes: from npm, at this version.
  command -v npm >/dev/null || install_missing npm
  npm install --no-audit --no-fund --no-save --prefix build-wasm/npm axe-core@4.14.1
  workflow build-wasm wasm || status=$?
  cat build-wasm/page-timings.txt build-wasm/page-timings-large.txt build-wasm/page-bombs.txt || true
  echo "screenshots of the page: build-wasm/page-screenshot.png, page-batch.png, page-enlarged.png"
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
