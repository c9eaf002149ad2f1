# The Debian package checks of checks.sh (sourced): the packages built by Debian's tools from
# debian/ in a copy of the source, lintian, their contents and relationships, a second build
# elsewhere that must give the same bytes, the unpacked packages at work, and the packages
# installed, upgraded and purged in a scratch Debian root.
readonly DEBS=$WORK/deb
readonly PACKAGES=(xpmfilter xpmtool libxpmfilter-standin1 libxpmfilter-dev libxpmhost1
  python3-xpmfilter)
# The libraries' packages, which must not bring in the GPL-3+ program or what only it links.
readonly LIBRARY_PACKAGES=(xpmfilter libxpmfilter-standin1 libxpmhost1 libxpmfilter-dev
  python3-xpmfilter)
readonly TOOL_ONLY=(xpmtool libimagequant0 libpng16-16 zlib1g)

multiarch() { dpkg-architecture -qDEB_HOST_MULTIARCH; }
version() { dpkg-parsechangelog -l "$SOURCE/debian/changelog" -S Version; }

# The source tree as a clone has it (tracked and new files, nothing ignored), so that the
# package is built from the sources alone, never from a build tree.
copy_sources() {
  local to=$1
  mkdir -p "$to"
  if git -C "$SOURCE" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$SOURCE" ls-files -z --cached --others --exclude-standard |
      (cd "$SOURCE" && xargs -0 cp --parents -t "$to" 2>/dev/null || true)
  else
    tar -C "$SOURCE" --exclude='./build*' --exclude=./out -cf - . | tar -C "$to" -xf -
  fi
}

# The binary packages of the sources in $1 (a folder named as the source package wants), into
# the folder $2.
build_debs() {
  local src=$1 out=$2 log
  log=$out/build.log
  mkdir -p "$out"
  (cd "$src" &&
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -us -uc >"$log" 2>&1) ||
    { tail -n 60 "$log"; return 1; }
  mv "$(dirname "$src")"/*.deb "$out/"
}

check_deb_build() {
  rm -rf "$DEBS"
  copy_sources "$DEBS/src/xpmfilter-$(version)"
  build_debs "$DEBS/src/xpmfilter-$(version)" "$DEBS"
  ls -l "$DEBS"/*.deb
}

# No lintian error or warning on any package (info and pedantic tags are shown, not failed).
check_deb_lintian() {
  lintian --version
  lintian --display-info --pedantic --fail-on error,warning "$DEBS"/*.deb
}

deb_of() { ls "$DEBS/$1"_*.deb; }
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }

# The files of package $1 are exactly those given.
deb_lists() {
  local package=$1 listing
  shift
  listing=$(mktemp "$WORK/listing.XXXXXX")
  dpkg-deb -c "$(deb_of "$package")" | awk '{ print $6 }' | sed 's|^\./|/|' >"$listing"
  lists_exactly "$listing" "$@"
}

# The copyright file and changelog every package has.
docs_of() { echo "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.gz"; }

check_deb_contents() {
  local arch lib python examples
  arch=$(multiarch)
  lib=/usr/lib/$arch
  # shellcheck disable=SC2046
  deb_lists xpmfilter "$lib/xpmfilter/xpmfilter.so" /usr/share/doc/xpmfilter/README.md.gz \
    /usr/share/doc/xpmfilter/NEWS.Debian.gz $(docs_of xpmfilter)
  # shellcheck disable=SC2046
  deb_lists xpmtool /usr/bin/xpmtool /usr/share/man/man1/xpmtool.1.gz \
    /usr/share/bash-completion/completions/xpmtool $(docs_of xpmtool)
  # shellcheck disable=SC2046
  deb_lists libxpmfilter-standin1 "$lib/libxpmfilter-standin.so.1.1.0" \
    "$lib/libxpmfilter-standin.so.1" $(docs_of libxpmfilter-standin1)
  examples=/usr/share/doc/libxpmfilter-dev/examples
  # shellcheck disable=SC2046
  deb_lists libxpmfilter-dev /usr/include/xpmfilter/{records,kernel,standin,picture}.h \
    "$lib/libxpmhost.so" "$lib/libxpmfilter-standin.so" \
    "$lib"/pkgconfig/{xpmfilter,xpmfilter-standin,xpmhost}.pc \
    "$lib"/cmake/xpmfilter/xpmfilter{Config,ConfigVersion,Targets,Targets-none}.cmake \
    "$examples"/{host.c,kernel.c,picture.c,CMakeLists.txt} $(docs_of libxpmfilter-dev)
  # shellcheck disable=SC2046
  deb_lists libxpmhost1 "$lib/libxpmhost.so.1.1.0" "$lib/libxpmhost.so.1" $(docs_of libxpmhost1)
  # The Python package ships what the install puts in dist-packages, and no byte code.
  python=/usr/lib/python3/dist-packages
  # shellcheck disable=SC2046
  deb_lists python3-xpmfilter $(cd "$MOVED/lib/python3/dist-packages" &&
    find . -type f ! -name '*.pyc' | sed "s|^\.|$python|") $(docs_of python3-xpmfilter)

  # The library registers with ldconfig by trigger, with no maintainer script, and says which
  # package provides it.
  local control=$WORK/control
  rm -rf "$control"
  dpkg-deb -e "$(deb_of libxpmfilter-standin1)" "$control"
  ls "$control"
  grep -qx 'activate-noawait ldconfig' "$control/triggers"
  [[ ! -e $control/postinst && ! -e $control/postrm ]]
  grep -q '^libxpmfilter-standin 1 libxpmfilter-standin1' "$control/shlibs"
  [[ -f $control/symbols ]]
}

# Who depends on whom: the libraries are Multi-Arch: same and reach neither xpmtool nor what only
# xpmtool links; xpmtool takes over the files of the old xpmfilter package; the Python package is
# dh-python's (its interpreter from ${python3:Depends}, byte code made on install and removed on
# removal).
check_deb_relationships() {
  local package depends
  for package in "${PACKAGES[@]}"; do
    printf '%-22s Multi-Arch: %-8s Depends: %s\n' "$package" "$(field "$package" Multi-Arch)" \
      "$(field "$package" Depends)"
  done
  for package in xpmfilter libxpmfilter-standin1 libxpmhost1 libxpmfilter-dev; do
    [[ $(field "$package" Multi-Arch) == same ]]
  done
  [[ $(field xpmtool Multi-Arch) == foreign ]]
  # The libraries' dependencies, followed through the project's own packages.
  depends=$(for package in "${LIBRARY_PACKAGES[@]}"; do field "$package" Depends; done |
    tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort -u)
  echo "the libraries depend on: $(tr '\n' ' ' <<<"$depends")"
  for package in "${TOOL_ONLY[@]}"; do
    ! grep -qx "$package" <<<"$depends" || { echo "a library package depends on $package"; return 1; }
  done
  field xpmtool Depends | grep -E 'libimagequant0' | grep -E 'libpng16-16' |
    grep -E "xpmfilter \(= $(version)\)" | grep -E 'libxpmfilter-standin1'
  [[ $(field xpmtool Breaks) == "xpmfilter (<< 1.1.0~)" ]]
  [[ $(field xpmtool Replaces) == "xpmfilter (<< 1.1.0~)" ]]
  field python3-xpmfilter Depends | grep -E 'python3:any|python3 \(' | grep -E 'python3-pil' |
    grep -E "libxpmhost1 \(= $(version)\)"
  local control=$WORK/python-control
  rm -rf "$control"
  dpkg-deb -e "$(deb_of python3-xpmfilter)" "$control"
  grep -q py3compile "$control/postinst"
  grep -q py3clean "$control/prerm"
}

# No file of any package (the debug symbols' among them) holds a path of the trees the packages
# were built in or from.
check_deb_no_build_path() {
  local root=$DEBS/contents deb
  rm -rf "$root"
  for deb in "$DEBS"/*.deb; do
    mkdir -p "$root/$(basename "$deb" .deb)"
    dpkg -x "$deb" "$root/$(basename "$deb" .deb)"
  done
  holds_no_path "$root" "$DEBS" "$SOURCE" "$BUILD"
}

# The same sources built again at another depth of another folder give the same .debs, byte for
# byte (diffoscope, where it is installed, tells what differs).
check_deb_reproducible() {
  local again=$WORK/deb-again/elsewhere/deeper deb differ=0
  rm -rf "$WORK/deb-again"
  copy_sources "$again/xpmfilter-$(version)"
  build_debs "$again/xpmfilter-$(version)" "$again/out"
  for deb in "$DEBS"/*.deb; do
    if cmp -s "$deb" "$again/out/$(basename "$deb")"; then
      echo "same: $(basename "$deb")"
    else
      differ=1
      echo "DIFFERS: $(basename "$deb")"
      if command -v diffoscope >/dev/null; then
        diffoscope --text - "$deb" "$again/out/$(basename "$deb")" | head -n 80 || true
      fi
    fi
  done
  [[ $(ls "$again/out"/*.deb | wc -l) == $(ls "$DEBS"/*.deb | wc -l) ]]
  return "$differ"
}

# Hardened as Debian builds: bound at load time (bindnow), fortified calls, in every binary.
check_deb_hardening() {
  local root=$DEBS/hardening binary package
  rm -rf "$root"
  for package in xpmfilter xpmtool libxpmfilter-standin1 libxpmhost1; do
    dpkg -x "$(deb_of "$package")" "$root"
  done
  while read -r binary; do
    readelf -d "$binary" | grep -E 'FLAGS.*NOW' >/dev/null || { echo "no bindnow: $binary"; return 1; }
    echo "bindnow: $binary"
  done < <(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \))
  nm -D "$root/usr/bin/xpmtool" | grep -E '__[a-z_]+_chk'
}

# The packages unpacked into a scratch root: xpmtool converts with its own filter there, and the
# example hosts build from the -dev package through pkg-config and load every image exactly.
check_deb_unpacked_converts() {
  local root=$DEBS/root package out plugin examples
  rm -rf "$root"
  for package in "${PACKAGES[@]}"; do dpkg -x "$(deb_of "$package")" "$root"; done
  converts "$root/usr/bin/xpmtool" "$root/usr"
  python_reads "$root/usr" "$root/usr/lib/python3/dist-packages"
  export PKG_CONFIG_PATH=$root/usr/lib/$(multiarch)/pkgconfig
  # The modules name /usr, where the packages install: the unpacked tree is that prefix moved.
  plugin=$(pkg-config --define-variable=prefix="$root/usr" --variable=plugin xpmfilter)
  [[ $plugin == "$root/"* && -f $plugin ]]
  out=$DEBS/example
  examples=$root/usr/share/doc/libxpmfilter-dev/examples
  mkdir -p "$out"
  cc -std=c11 -pedantic -Wall -Wextra -Werror -I"$root/usr/include" -rdynamic \
    -o "$out/example_host" "$examples"/{host,kernel}.c -ldl
  # shellcheck disable=SC2046
  cc -std=c11 -pedantic -Wall -Wextra -Werror -o "$out/example_picture" "$examples/picture.c" \
    $(pkg-config --define-variable=prefix="$root/usr" --cflags --libs xpmhost)
  loads_like_the_reference "$out/example_host" "$plugin"
  SAVED_CHECKER=("$out/example_host" "$plugin")
  LD_LIBRARY_PATH=$root/usr/lib/$(multiarch) saves_what_it_loads "$out/example_picture"
}

# The packages carry the project's version (debian/changelog and project() agree).
check_deb_version() {
  local project
  project=$(sed -nE 's/^project\(xpmfilter VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
  echo "project $project, changelog $(version)"
  [[ $project == "$(version)" ]]
  for package in "${PACKAGES[@]}"; do
    [[ $(field "$package" Version) == "$project" ]]
  done
}

# shellcheck source=tests/package/scratch_root.sh
source "$SOURCE/tests/package/scratch_root.sh"
