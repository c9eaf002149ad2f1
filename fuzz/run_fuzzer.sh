#!/usr/bin/env bash
# Runs one libFuzzer target: bash fuzz/run_fuzzer.sh FUZZER BUILD_DIR [SECONDS]
# SECONDS defaults to FUZZ_SECONDS, else 60; 0 fuzzes until stopped. The fuzzer grows its corpus in
# BUILD_DIR/corpus/NAME/, seeded from fuzz/corpus/<name>/; a crashing input lands in
# BUILD_DIR/artifacts/, the log in BUILD_DIR/logs/NAME.log. The fuzz tests and scripts/fuzz.sh
# run every fuzzer through it.
set -euo pipefail

readonly FUZZER=$1 BUILD=$2 SECONDS_EACH=${3:-${FUZZ_SECONDS:-60}}
readonly SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly NAME=${FUZZER##*/}
corpus=$BUILD/corpus/$NAME
log=$BUILD/logs/$NAME.log
mkdir -p "$corpus" "$BUILD/artifacts" "$BUILD/logs"
seeds=$SOURCE/corpus/${NAME#fuzz_}
[[ -d "$seeds" ]] && cp -rn "$seeds/." "$corpus/"
# A hang still fails; the margin keeps a loaded machine (CI on two cores runs every fuzzer at
# once) from reporting a slow moment as one.
options=(-max_total_time="$SECONDS_EACH" -timeout=60 -artifact_prefix="$BUILD/artifacts/$NAME-"
  -print_final_stats=1)
case $NAME in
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
[[ $NAME != fuzz_png ]] && options+=(-dict="$SOURCE/xpm.dict")

if "$FUZZER" "${options[@]}" "$corpus" >"$log" 2>&1; then
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')
  echo "$NAME: ok ($runs runs in ${SECONDS_EACH}s)"
else
  echo "$NAME: FAILED (see $log and $BUILD/artifacts/)"
  tail -n 60 "$log"
  exit 1
fi
