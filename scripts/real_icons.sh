#!/usr/bin/env bash
# Real XPM icons for the tests: the XPM files of a few small Debian packages that ship them,
# fetched with apt and unpacked into DIR (default build-wasm/icons). The files are not kept in
# the repository; this script is.
# Usage: bash scripts/real_icons.sh [DIR]
set -euo pipefail
readonly PACKAGES=(psmisc xterm python3.11)
dir=${1:-build-wasm/icons}
mkdir -p "$dir/debs" "$dir/unpacked"
if ! ls "$dir"/*.xpm >/dev/null 2>&1; then
  (cd "$dir/debs" && apt-get download "${PACKAGES[@]}")
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/unpacked"
  done
  find "$dir/unpacked" -name '*.xpm' -type f -exec cp {} "$dir/" \;
fi
ls "$dir"/*.xpm
