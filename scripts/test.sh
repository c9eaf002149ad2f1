#!/usr/bin/env bash
# The test command: builds every target and runs every test, each configuration from
# CMakePresets.json. Stages:
#   native    build/          the filter, the stand-in host and kernel, the suite under ctest
#   release   build-release/  the native suite built as Release (-O3), for faults only optimisation shows
#   asan      build-asan/     the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   valgrind  build/          the native suite's programs under valgrind (ctest -T memcheck)
#   windows   build-windows/  xpmfilter.dll, hostkernel.dll and the suite cross-built, run by wine64
#   fuzz      build-fuzz/     every libFuzzer target for FUZZ_SECONDS (default 60) seconds
# Every suite holds the GoogleTest cases (one ctest test each), the boundary check
# (tests/check_boundary.sh) and the fuzz targets replaying their seeds and regression inputs.
# Each stage first installs the Debian packages it needs that are missing (that needs root and
# apt); with its packages present a stage needs neither.
# The closing line counts ctest tests and fuzzer runs; a stage that fails before it runs anything
# counts as one failure.
# Usage: bash scripts/test.sh [STAGE...]   (FUZZ_SECONDS=N to fuzz longer or shorter)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
readonly ROOT=$PWD
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
readonly JOBS=$(nproc)
readonly FUZZ_SECONDS=${FUZZ_SECONDS:-60}

# The Debian packages of each stage.
readonly BASE_PACKAGES="cmake ninja-build g++ googletest libgtest-dev libpng-dev libxpm-dev
  libclang-rt-14-dev binutils file"
declare -A STAGE_PACKAGES=(
  [native]=$BASE_PACKAGES
  [release]=$BASE_PACKAGES
  [asan]=$BASE_PACKAGES
  [valgrind]="$BASE_PACKAGES valgrind"
  [windows]="$BASE_PACKAGES g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64"
  [fuzz]="cmake ninja-build clang libclang-rt-14-dev"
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
    read -ra words <<<"${STAGE_PACKAGES[$stage]}"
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

stage_windows() {
  build_preset windows
  run_ctest --preset windows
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
STAGES=(deps native release asan valgrind windows fuzz)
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
