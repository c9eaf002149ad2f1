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

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM
for fuzzer in "${fuzzers[@]}"; do
  echo "${fuzzer##*/}: log build-fuzz/logs/${fuzzer##*/}.log"
  bash fuzz/run_fuzzer.sh "$fuzzer" build-fuzz "$SECONDS_EACH" &
  pids+=($!)
done

status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
