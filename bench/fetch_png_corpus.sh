#!/usr/bin/env bash
# Real PNG icons for comparisons (bench/compare_outputs.sh): the PNG files of the Debian packages
# below, fetched with apt-get download and unpacked with dpkg-deb -x into a cache outside the tree
# (XPM_PNG_CORPUS_DIR, default ~/.cache/xpmfilter/png-corpus). Prints the directory of the files.
set -euo pipefail
readonly PACKAGES=(tango-icon-theme)
cache="${XPM_PNG_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/xpmfilter/png-corpus}"
mkdir -p "$cache/debs" "$cache/files"
for package in "${PACKAGES[@]}"; do
  [[ -e "$cache/$package.done" ]] && continue
  (cd "$cache/debs" && apt-get download "$package" >/dev/null)
  dpkg-deb -x "$cache"/debs/"$package"_*.deb "$cache/files"
  touch "$cache/$package.done"
done
echo "$cache/files"
