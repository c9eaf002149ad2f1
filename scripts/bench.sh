#!/usr/bin/env bash
# The comparison benchmark: builds a Release tree (build-bench/) and runs bench_filter, which times
# the filter's load and save beside libXpm's on the same files. Extra arguments go to bench_filter
# (--help lists them). Not part of the test command: it reports, it does not pass or fail on speed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${XPM_BENCH_BUILD:-$root/build-bench}"

# libXpm is the peer measured against; without it the filter is measured alone.
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
install_missing libxpm-dev >&2 || echo "no libxpm-dev; measuring the filter alone" >&2

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
         -DXPM_BUILD_TESTS=OFF -DXPM_BUILD_BENCH=ON &&
       cmake --build "$build" --target bench_filter xpmfilter --parallel; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "building the benchmark failed" >&2
  exit 1
fi

exec "$build/bench/bench_filter" "$@"
