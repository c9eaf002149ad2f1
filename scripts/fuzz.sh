#!/usr/bin/env bash
# Long fuzzing: builds the libFuzzer targets in build-fuzz/ and runs them all at once, one per core.
#   bash scripts/fuzz.sh [SECONDS [FUZZER...]]
# SECONDS 0 or absent: until stopped (Ctrl-C). FUZZER: names such as fuzz_load (default: all).
# Each fuzzer grows its own corpus in build-fuzz/corpus/<name>/, seeded from fuzz/corpus/<name>/;
# crashing inputs land in build-fuzz/artifacts/, logs in build-fuzz/logs/. Once the fault is
# fixed, a crashing input goes into fuzz/regressions/<name>/ (named after what it caught): every
# build with tests replays it (the replay_<name> tests).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
readonly SECONDS_EACH=${1:-0}
shift || true

if [[ ! -f fuzz/CMakeLists.txt ]]; then
  echo "no fuzzers in this tree (fuzz/CMakeLists.txt)" >&2
  exit 1
fi
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

fuzzers=()
if (($# > 0)); then
  for name in "$@"; do fuzzers+=("build-fuzz/fuzz/$name"); done
else
  for fuzzer in build-fuzz/fuzz/fuzz_*; do
    [[ -f "$fuzzer" && -x "$fuzzer" ]] && fuzzers+=("$fuzzer")
  done
fi
((${#fuzzers[@]} > 0)) || { echo "no fuzzer built" >&2; exit 1; }

mkdir -p build-fuzz/artifacts build-fuzz/logs
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM
for fuzzer in "${fuzzers[@]}"; do
  name=${fuzzer##*/}
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/corpus/${name#fuzz_}
  [[ -d "$seeds" ]] && cp -rn "$seeds/." "$corpus/"
  # A hang still fails; the margin keeps a loaded machine (CI on two cores runs every fuzzer at
  # once) from reporting a slow moment as one.
  options=(-max_total_time="$SECONDS_EACH" -timeout=60
    -artifact_prefix=build-fuzz/artifacts/"$name"- -print_final_stats=1)
  case $name in
    fuzz_png | fuzz_convert)
      # Memory must follow the data: no PNG header may size a block beyond what the bytes hold.
      options+=(-rss_limit_mb=1024 -malloc_limit_mb=256 -max_len=262144) ;;
    fuzz_load)
      # Loads need inputs large enough to hold floods of pairs and long rows; without
      # -len_control=0 libFuzzer keeps them near a few KB for hours.
      options+=(-rss_limit_mb=2048 -max_len=1048576 -len_control=0) ;;
    *)
      options+=(-rss_limit_mb=2048) ;;
  esac
  [[ -f fuzz/xpm.dict && $name != fuzz_png ]] && options+=(-dict=fuzz/xpm.dict)
  echo "$name: log build-fuzz/logs/$name.log"
  "$fuzzer" "${options[@]}" "$corpus" >"build-fuzz/logs/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  name=${fuzzers[$i]##*/}
  if wait "${pids[$i]}"; then
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "build-fuzz/logs/$name.log" |
      grep -Eo '[0-9]+$' || echo '?')
    echo "$name: ok ($runs runs)"
  else
    status=1
    echo "$name: FAILED (see build-fuzz/logs/$name.log and build-fuzz/artifacts/)"
    tail -n 60 "build-fuzz/logs/$name.log"
  fi
done
exit "$status"
