#!/usr/bin/env bash
# The comparison benchmark: builds a Release tree (build-bench/) and runs
#   - bench_filter: fltLoad and fltSave on large generated files beside libXpm and minimal loops
#     (its arguments: `bash scripts/bench.sh -- --help`);
#   - the real-file mode: bench_corpus on the XPM files of Debian packages (bench/fetch_corpus.sh
#     gathers them into a cache outside the tree), and xpmtool's batch conversion of the same files
#     with -j 1 and -j 8, whose outputs must be identical (the machine's cores and load are shown:
#     the -j 8 figure means something on a machine with 8 cores free).
# Not part of the test command: it reports, it does not pass or fail on speed.
#
#   bash scripts/bench.sh [--large | --real] [--rounds N] [-- BENCH_FILTER_ARGUMENTS...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${XPM_BENCH_BUILD:-$root/build-bench}"
large=1 real=1 rounds=11
filter_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --large) real=0 ;;
    --real) large=0 ;;
    --rounds) rounds="$2"; shift ;;
    --) shift; filter_args=("$@"); break ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) filter_args+=("$1") ;;
  esac
  shift
done

# libXpm is the peer measured against; without it the filter is measured alone.
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
mapfile -t packages < <(packages_for bench)
install_missing "${packages[@]}" >&2 || echo "packages missing; measuring what builds" >&2

mkdir -p "$build"
log="$build/bench-build.log"
# The configure step defines xpmtool only where libpng was found (no build tool lists it: its
# output has the target's name).
has_xpmtool() { [[ -d $build/tools/xpmtool/CMakeFiles/xpmtool.dir ]]; }
if ! { (cd "$root" && cmake --preset bench -B "$build") &&
       cmake --build "$build" --target bench_filter bench_corpus xpmfilter --parallel &&
       { ! has_xpmtool || cmake --build "$build" --target xpmtool --parallel; }; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "building the benchmark failed" >&2
  exit 1
fi

status=0
if [[ $large == 1 ]]; then
  echo "== Large files"
  "$build/bench/bench_filter" "${filter_args[@]}" || status=1
fi
[[ $real == 1 ]] || exit "$status"

echo
echo "== Real files"
corpus="$(bash "$root/bench/fetch_corpus.sh")"
"$build/bench/bench_corpus" --rounds "$rounds" "$corpus" || status=1

# xpmtool over the same files, serial and on 8 threads, in turn: the median of the runs, timed by
# the shell itself (no process is started for the clock).
xpmtool="$build/xpmtool"
if [[ ! -x $xpmtool ]]; then
  echo "no xpmtool (libpng missing): the batch figures are left out"
  exit "$status"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mapfile -t inputs < <(find "$corpus" -maxdepth 1 -type f -name '*.xpm' | sort)
batch_rounds=$(( rounds < 5 ? 5 : rounds ))
batch_us() {  # jobs output-directory
  local start end
  rm -rf "$2"
  start=${EPOCHREALTIME/./}
  "$xpmtool" convert -q -o "$2" -j "$1" "${inputs[@]}" >/dev/null 2>&1 || true
  end=${EPOCHREALTIME/./}
  echo $(( end - start ))
}
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
spread() {
  local sorted
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -g)
  echo "$(ms "${sorted[0]}")-$(ms "${sorted[-1]}")"
}
serial=() parallel=()
for _ in $(seq "$batch_rounds"); do
  serial+=("$(batch_us 1 "$work/j1")")
  parallel+=("$(batch_us 8 "$work/j8")")
done
s=$(median "${serial[@]}") p=$(median "${parallel[@]}")
converted=$(find "$work/j1" -type f | wc -l)
speedup=$(awk -v s="$s" -v p="$p" 'BEGIN { printf "%.2f", s / p }')
printf '\nxpmtool convert -o DIR of %d files (%d converted), median of %d runs (ms, the range), on %s\n' \
  "${#inputs[@]}" "$converted" "$batch_rounds" \
  "$(nproc) cores with load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  -j 1: %s (%s)\n  -j 8: %s (%s)\n' "$(ms "$s")" "$(spread "${serial[@]}")" "$(ms "$p")" \
  "$(spread "${parallel[@]}")"
verdict() { if [[ $1 == 1 ]]; then echo "  PASS $2"; else echo "  FAIL $2"; fi; }
same=0
diff -r "$work/j1" "$work/j8" >/dev/null && same=1
verdict "$same" "xpmtool convert -j 8 writes the same files as -j 1"
verdict "$(awk -v x="$speedup" 'BEGIN { print (x >= 6) ? 1 : 0 }')" \
  "xpmtool convert -j 8 >= 6x as fast as -j 1: ${speedup}x"
exit "$status"
