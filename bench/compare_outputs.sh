#!/usr/bin/env bash
# Converts the samples and the real-file corpus (bench/fetch_corpus.sh) with two xpmtools and
# compares every output byte for byte: XPM to PNG (transparent and --opaque), XPM to XPM and to
# .xpm.gz, those PNGs back to XPM (None entries, palette order), and the samples' PNGs at every
# --depth and with --colors 256. Both tools also give the same words on stderr, and the same
# info --json. For a change that must not alter any output: run it with the xpmtool of a build
# from before the change and one from after it.
# PNG_CORPUS=DIR adds the PNG files of DIR (bench/fetch_png_corpus.sh prints one), converted to XPM by
# default and with --colors 256.
# Usage: bash bench/compare_outputs.sh REFERENCE_XPMTOOL XPMTOOL [WORK_DIR]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
reference=$(realpath "$1")
candidate=$(realpath "$2")
work=${3:-$(mktemp -d)}
corpus=$(bash "$root/bench/fetch_corpus.sh")
mkdir -p "$work"

mapfile -t xpms < <(find "$root/samples" "$corpus" -maxdepth 1 -type f -name '*.xpm' | sort)

# run SIDE NAME ARGS...: the tool of SIDE with ARGS, its stderr kept as NAME.err (exit status
# appended).
run() {
  local side=$1 name=$2 tool
  shift 2
  tool=$([[ $side == ref ]] && echo "$reference" || echo "$candidate")
  mkdir -p "$work/$side"
  local status=0
  (cd "$work/$side" && "$tool" "$@") 2>"$work/$side/$name.err" >"$work/$side/$name.out" || status=$?
  echo "exit $status" >>"$work/$side/$name.err"
}

# The PNG corpus in one flat directory, each file named after its path, so that a batch gives
# every file an output of its own.
if [[ -n ${PNG_CORPUS:-} ]]; then
  rm -rf "$work/pngs" && mkdir -p "$work/pngs"
  while IFS= read -r -d '' path; do
    relative=${path#"$PNG_CORPUS"/}
    cp "$path" "$work/pngs/${relative//\//_}"
  done < <(find "$PNG_CORPUS" -type f -name '*.png' -print0)
fi

for side in ref new; do
  rm -rf "${work:?}/$side"
  mkdir -p "$work/$side/gz" "$work/$side/depth" "$work/$side/colors"
  run "$side" png convert -q -j 8 -o png "${xpms[@]}"
  run "$side" opaque convert -q --opaque -j 8 -o opaque "${xpms[@]}"
  run "$side" xpm convert -q --to xpm -j 8 -o xpm "${xpms[@]}"
  run "$side" warnings convert -j 1 --to png -o warned "${xpms[@]}"
  for sample in "$root"/samples/*.xpm; do
    base=$(basename "$sample" .xpm)
    run "$side" "gz-$base" convert -q "$sample" "gz/$base.xpm.gz"
  done
  mapfile -t pngs < <(cd "$work/$side" && find png -name '*.png' | sort)
  run "$side" back convert -j 8 -o back "${pngs[@]}"
  for png in png/icon.png png/transparent.png png/badge32.png png/gradient24.png png/gradient16.png; do
    base=$(basename "$png" .png)
    for depth in 8 16 24 32; do
      run "$side" "depth$depth-$base" convert -q --depth "$depth" "$png" "depth/$base-$depth.xpm"
    done
    run "$side" "colors-$base" convert -q --colors 256 "$png" "colors/$base.xpm"
  done
  if [[ -n ${PNG_CORPUS:-} ]]; then
    mapfile -t real < <(find "$work/pngs" -type f -name '*.png' | sort)
    run "$side" real convert -j 8 --to xpm -o real "${real[@]}"
    run "$side" real-colors convert -q -j 8 --colors 256 --to xpm -o real-colors "${real[@]}"
    run "$side" real-info info --json "${real[@]}"
  fi
  run "$side" info info --json "${xpms[@]}"
  run "$side" check check --json "${xpms[@]}"
done

if diff -r <(cd "$work/ref" && find . -type f | sort) <(cd "$work/new" && find . -type f | sort) >/dev/null &&
  diff -r "$work/ref" "$work/new" >"$work/diff.txt"; then
  echo "identical: $(find "$work/ref" -type f | wc -l) files in $work/ref and $work/new"
else
  diff -rq "$work/ref" "$work/new" | head -n 40
  echo "outputs differ (details in $work/diff.txt)" >&2
  exit 1
fi
