#!/usr/bin/env bash
# Real icons for the tests, fetched with apt and unpacked into DIR (default build-wasm/icons): the
# XPM files of a few small Debian packages that ship them, in DIR, and the PNG files of the Tango
# icon theme (every size, 8-bit and 16-bit RGBA and palette PNGs), in DIR/png, each named after
# its size, context and icon (16x16-actions-go-up.png), since one icon comes in every size. The
# files are not kept in the repository; this script is.
# Usage: bash scripts/real_icons.sh [DIR]
set -euo pipefail
readonly XPM_PACKAGES=(psmisc xterm python3.11)
readonly PNG_PACKAGES=(tango-icon-theme)
dir=${1:-build-wasm/icons}

# Downloads and unpacks the packages into $dir/unpacked.
unpack() {
  mkdir -p "$dir/debs" "$dir/unpacked"
  (cd "$dir/debs" && apt-get download "$@")
  for package in "$@"; do
    dpkg-deb -x "$dir/debs/${package}"_*.deb "$dir/unpacked"
  done
}

if ! ls "$dir"/*.xpm >/dev/null 2>&1; then
  unpack "${XPM_PACKAGES[@]}"
  find "$dir/unpacked" -name '*.xpm' -type f -exec cp {} "$dir/" \;
fi
if ! ls "$dir"/png/*.png >/dev/null 2>&1; then
  unpack "${PNG_PACKAGES[@]}"
  mkdir -p "$dir/png"
  # The files themselves: the theme's other names for them are links.
  find "$dir/unpacked/usr/share/icons/Tango" -name '*.png' -type f | while read -r icon; do
    IFS=/ read -r size context name <<<"${icon#"$dir/unpacked/usr/share/icons/Tango/"}"
    cp "$icon" "$dir/png/$size-$context-$name"
  done
fi
ls "$dir"/*.xpm
echo "$(find "$dir/png" -name '*.png' | wc -l) PNG files in $dir/png"
