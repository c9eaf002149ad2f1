#!/usr/bin/env bash
# Gathers the benchmark's real-file corpus: the XPM files shipped by the Debian packages named in
# bench/corpus_packages.txt, fetched with apt-get download and unpacked with dpkg-deb -x into a
# cache outside the tree (XPM_CORPUS_DIR, default ~/.cache/xpmfilter/corpus). The files stay
# there; only this script and the list of packages are kept in the tree. Prints the directory of
# the files. A second run reuses what it has.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${XPM_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/xpmfilter/corpus}"
files="$cache/files"
mkdir -p "$cache/debs" "$cache/unpacked" "$files"

mapfile -t packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$root/bench/corpus_packages.txt")

for package in "${packages[@]}"; do
  if [[ -e "$cache/unpacked/$package.done" ]]; then continue; fi
  if ! ls "$cache/debs/${package}"_*.deb >/dev/null 2>&1; then
    # apt-get download writes into the working directory.
    if ! (cd "$cache/debs" && apt-get download "$package" >/dev/null 2>&1); then
      echo "fetch_corpus: cannot download $package; left out" >&2
      continue
    fi
  fi
  rm -rf "$cache/unpacked/$package"
  dpkg-deb -x "$cache/debs/${package}"_*.deb "$cache/unpacked/$package"
  # One flat directory: the package's name and the file's path in it, '/' made '_'.
  while IFS= read -r -d '' path; do
    relative="${path#"$cache/unpacked/$package/"}"
    name="${package}__${relative//\//_}"
    case "$path" in
      *.gz) gzip -dc "$path" >"$files/${name%.gz}" ;;
      *) cp "$path" "$files/$name" ;;
    esac
  done < <(find "$cache/unpacked/$package" -type f \( -name '*.xpm' -o -name '*.xpm.gz' \) -print0)
  rm -rf "$cache/unpacked/$package"
  touch "$cache/unpacked/$package.done"
done

echo "$files"
