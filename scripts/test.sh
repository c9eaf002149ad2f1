#!/usr/bin/env bash
# The test command: installs what is missing (Debian 12, as root), builds every target and runs
# every test.
#   native    build/          the filter, the stand-in host and kernel, the suite under ctest
#   release   build-release/  the native suite built as Release (-O3), for faults only optimisation shows
#   asan      build-asan/     the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   valgrind  build/          each test executable of the native suite under memcheck
#   windows   build-windows/  xpmfilter.dll, hostkernel.dll and the suite cross-built, run by wine64
#   fuzz      build-fuzz/     every libFuzzer target for FUZZ_SECONDS (default 60) seconds
# The boundary check (tests/check_boundary.sh) is part of the native and Windows suites.
# The closing line counts ctest tests, valgrind runs and fuzzer runs; a stage that fails before it
# runs anything counts as one failure.
# Usage: bash scripts/test.sh [STAGE...]   (FUZZ_SECONDS=N to fuzz longer or shorter)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
readonly ROOT=$PWD
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
readonly JOBS=$(nproc)
readonly FUZZ_SECONDS=${FUZZ_SECONDS:-60}
readonly BUILD_TYPE=RelWithDebInfo
readonly PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 libpng-dev libxpm-dev pkg-config
  valgrind binutils file)

RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT

log() { printf '\n=== %s\n' "$*"; }

# Records a stage's test counts.
count() { echo "$1 $2" >"$RESULTS/$STAGE.counts"; }

# Waits until fewer than JOBS background jobs run (their statuses stay for `wait PID`).
wait_for_slot() {
  while (($(jobs -rp | wc -l) >= JOBS)); do sleep 0.2; done
}

# Runs ctest in a build directory and records its counts from ctest's closing line.
run_ctest() {
  local dir=$1 output status=0
  output="$RESULTS/$STAGE.ctest"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error 2>&1 | tee "$output" ||
    status=$?
  local line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$output" | tail -n 1 || true)
  if [[ -n "$line" ]]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    count $((total - failed)) "$failed"
  fi
  return "$status"
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DXPM_WARNINGS_AS_ERRORS=ON "$@"
  cmake --build "$dir" -j "$JOBS"
}

stage_deps() { install_missing "${PACKAGES[@]}"; }

stage_native() {
  configure_and_build build
  run_ctest build
}

stage_release() {
  configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DXPM_BUILD_BENCH=OFF
  run_ctest build-release
}

stage_asan() {
  configure_and_build build-asan -DXPM_SANITIZE=ON -DXPM_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest build-asan
}

# Runs one test executable under memcheck: $1 log file, $2 working directory, $3 environment
# (NAME=VALUE lines), the rest the command.
memcheck() {
  local logfile=$1 directory=$2 environment=$3
  shift 3
  local vars=()
  [[ -n "$environment" ]] && mapfile -t vars <<<"$environment"
  (cd "$directory" && env "${vars[@]}" valgrind --quiet --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --child-silent-after-fork=yes "$@") >"$logfile" 2>&1
}

# The native suite under valgrind: each test whose command is an ELF executable of the build, with
# the working directory and environment ctest gives it (taken from ctest's own listing).
stage_valgrind() {
  configure_and_build build  # up to date after the native stage; never stale binaries
  local listing=$RESULTS/valgrind.list
  ctest --test-dir build -N -V >"$listing"

  local names=() commands=() directories=() environments=()
  local name="" command="" directory="" environment="" in_environment=0
  while IFS= read -r line; do
    if [[ $line =~ ^[0-9]+:\ Test\ command:\ (.*)$ ]]; then
      command=${BASH_REMATCH[1]} directory="" environment="" in_environment=0
    elif [[ $line =~ ^[0-9]+:\ Working\ Directory:\ (.*)$ ]]; then
      directory=${BASH_REMATCH[1]}
    elif [[ $line =~ ^[0-9]+:\ Environment\ variables:\ *$ ]]; then
      in_environment=1
    elif ((in_environment)) && [[ $line =~ ^[0-9]+:\ \ (.*)$ ]]; then
      environment+="${BASH_REMATCH[1]}"$'\n'
    elif [[ $line =~ ^\ +Test\ +#[0-9]+:\ (.*)$ ]]; then
      name=${BASH_REMATCH[1]}
      names+=("$name") commands+=("$command") directories+=("${directory:-build}")
      environments+=("${environment%$'\n'}")
      in_environment=0
    fi
  done <"$listing"

  local passed=0 failed=0 pids=() logs=() tested=()
  for i in "${!names[@]}"; do
    local words=()
    eval "words=(${commands[$i]})"
    # The project's own test programs, not tools such as the shell a script test runs in.
    [[ ${words[0]} == "$ROOT/build/"* ]] || continue
    file -L "${words[0]}" | grep -q ELF || continue
    wait_for_slot
    local logfile=$RESULTS/valgrind.${names[$i]}.log
    memcheck "$logfile" "${directories[$i]}" "${environments[$i]}" "${words[@]}" &
    pids+=($!) logs+=("$logfile") tested+=("${names[$i]}")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      passed=$((passed + 1))
      echo "valgrind ${tested[$i]}: ok"
    else
      failed=$((failed + 1))
      echo "valgrind ${tested[$i]}: FAILED"
      tail -n 60 "${logs[$i]}"
    fi
  done
  count "$passed" "$failed"
  ((passed + failed > 0)) || { echo "no test executable found" >&2; return 1; }
  ((failed == 0))
}

stage_windows() {
  configure_and_build build-windows -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake"
  run_ctest build-windows
}

stage_fuzz() {
  if [[ ! -f fuzz/CMakeLists.txt ]]; then
    echo "no fuzz/CMakeLists.txt: skipped"
    echo skipped >"$RESULTS/fuzz.skipped"
    return 0
  fi
  CC=clang CXX=clang++ configure_and_build build-fuzz -DXPM_BUILD_FUZZERS=ON \
    -DXPM_BUILD_TESTS=OFF -DXPM_BUILD_BENCH=OFF

  local work=$RESULTS/fuzz
  mkdir -p "$work"
  local passed=0 failed=0 pids=() names=()
  for fuzzer in build-fuzz/fuzz/fuzz_*; do
    [[ -f "$fuzzer" && -x "$fuzzer" ]] || continue
    local name=${fuzzer##*/}
    local corpus=$work/$name.corpus artifacts=$work/$name.artifacts
    mkdir -p "$corpus" "$artifacts"
    local seeds=fuzz/corpus/${name#fuzz_}
    [[ -d "$seeds" ]] && cp -r "$seeds/." "$corpus/"
    local options=(-max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048
      -artifact_prefix="$artifacts/" -print_final_stats=1)
    [[ -f fuzz/xpm.dict ]] && options+=(-dict=fuzz/xpm.dict)
    wait_for_slot
    echo "fuzzing $name for ${FUZZ_SECONDS}s"
    "$fuzzer" "${options[@]}" "$corpus" >"$work/$name.log" 2>&1 &
    pids+=($!) names+=("$name")
  done
  for i in "${!pids[@]}"; do
    local name=${names[$i]}
    if wait "${pids[$i]}"; then
      passed=$((passed + 1))
      echo "$name: ok ($(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/$name.log" |
        grep -Eo '[0-9]+$' || echo '?') runs)"
    else
      failed=$((failed + 1))
      echo "$name: FAILED"
      tail -n 60 "$work/$name.log"
      # Keep the input that broke it where the developer can find it.
      mkdir -p build-fuzz/artifacts
      cp -r "$work/$name.artifacts/." build-fuzz/artifacts/ 2>/dev/null || true
      echo "crashing inputs copied to build-fuzz/artifacts/"
    fi
  done
  count "$passed" "$failed"
  ((passed + failed > 0)) || { echo "no fuzzer built" >&2; return 1; }
  ((failed == 0))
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
    [[ -f "$RESULTS/$STAGE.skipped" ]] && STATUS[$STAGE]=skipped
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
