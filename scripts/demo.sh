#!/usr/bin/env bash
# The main job, on a fresh Debian 12 as root: installs what is missing, builds the native tree
# (build/, the native preset), then shows xpmtool on the samples: their info, each converted to
# PNG and back to XPM (into out/png/ and out/xpm/), and the info of the results.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
readonly TOOL=build/xpmtool

step() { printf '\n== %s\n' "$*"; }

step "packages"
mapfile -t packages < <(packages_for demo)
install_missing "${packages[@]}"

step "building build/"
cmake --preset native >/dev/null
cmake --build --preset native

shopt -s nullglob
samples=(samples/*.xpm)
((${#samples[@]} > 0)) || { echo "no samples/*.xpm" >&2; exit 1; }
rm -rf out/png out/xpm

step "the samples"
"$TOOL" info "${samples[@]}"

step "XPM to PNG, into out/png/"
"$TOOL" convert -o out/png "${samples[@]}"

step "PNG back to XPM, into out/xpm/"
"$TOOL" convert -o out/xpm out/png/*.png

step "the results"
"$TOOL" info out/xpm/*.xpm
