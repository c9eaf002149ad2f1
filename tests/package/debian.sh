# The Debian package checks of checks.sh (sourced): the packages built by Debian's tools from
# debian/ in a copy of the source, lintian, their contents, and the unpacked packages at work.
readonly DEBS=$WORK/deb
readonly PACKAGES=(xpmfilter libxpmfilter-standin1 libxpmfilter-dev libxpmhost1 python3-xpmfilter)

multiarch() { dpkg-architecture -qDEB_HOST_MULTIARCH; }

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

check_deb_build() {
  local version src
  version=$(dpkg-parsechangelog -l debian/changelog -S Version)
  rm -rf "$DEBS"
  src=$DEBS/src/xpmfilter-$version
  copy_sources "$src"
  (cd "$src" &&
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -us -uc >"$DEBS/build.log" 2>&1) ||
    { tail -n 60 "$DEBS/build.log"; return 1; }
  mv "$DEBS"/src/*.deb "$DEBS/"
  ls -l "$DEBS"/*.deb
}

# No lintian error or warning on any package (info and pedantic tags are shown, not failed).
check_deb_lintian() {
  lintian --version
  lintian --display-info --pedantic --fail-on error,warning "$DEBS"/*.deb
}

deb_of() { ls "$DEBS/$1"_*.deb; }

# The files of package $1 are exactly those given.
deb_lists() {
  local package=$1 listing
  shift
  listing=$(mktemp "$WORK/listing.XXXXXX")
  dpkg-deb -c "$(deb_of "$package")" | awk '{ print $6 }' | sed 's|^\./|/|' >"$listing"
  lists_exactly "$listing" "$@"
}

check_deb_contents() {
  local arch lib doc
  arch=$(multiarch)
  lib=/usr/lib/$arch
  deb_lists xpmfilter /usr/bin/xpmtool "$lib/xpmfilter/xpmfilter.so" \
    /usr/share/man/man1/xpmtool.1.gz /usr/share/bash-completion/completions/xpmtool \
    /usr/share/doc/xpmfilter/README.md.gz \
    /usr/share/doc/xpmfilter/copyright /usr/share/doc/xpmfilter/changelog.gz
  deb_lists libxpmfilter-standin1 "$lib/libxpmfilter-standin.so.1.0.0" \
    "$lib/libxpmfilter-standin.so.1" /usr/share/doc/libxpmfilter-standin1/copyright \
    /usr/share/doc/libxpmfilter-standin1/changelog.gz
  doc=/usr/share/doc/libxpmfilter-dev
  deb_lists libxpmfilter-dev /usr/include/xpmfilter/records.h /usr/include/xpmfilter/kernel.h \
    /usr/include/xpmfilter/picture.h "$lib/libxpmhost.so" \
    "$lib/libxpmfilter-standin.so" "$lib/pkgconfig/xpmfilter.pc" \
    "$lib/cmake/xpmfilter/xpmfilterConfig.cmake" "$lib/cmake/xpmfilter/xpmfilterConfigVersion.cmake" \
    "$lib/cmake/xpmfilter/xpmfilterTargets.cmake" "$lib/cmake/xpmfilter/xpmfilterTargets-none.cmake" \
    "$doc/examples/host.c" "$doc/examples/kernel.c" "$doc/examples/CMakeLists.txt" \
    "$doc/copyright" "$doc/changelog.gz"
  deb_lists libxpmhost1 "$lib/libxpmhost.so.1.0.0" "$lib/libxpmhost.so.1" \
    /usr/share/doc/libxpmhost1/copyright /usr/share/doc/libxpmhost1/changelog.gz
  local python=/usr/lib/python3/dist-packages/xpmfilter
  deb_lists python3-xpmfilter "$python/__init__.py" "$python/_api.py" "$python/_pillow.py" \
    "$python/_location.py" /usr/share/doc/python3-xpmfilter/copyright \
    /usr/share/doc/python3-xpmfilter/changelog.gz
  dpkg-deb -f "$(deb_of python3-xpmfilter)" Depends | grep -E 'python3-pil'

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
  # The runtime package depends on libpng and the kernel library, as dpkg-shlibdeps found them.
  dpkg-deb -f "$(deb_of xpmfilter)" Depends | grep -E 'libpng16-16' | grep -E 'libxpmfilter-standin1'
}

# Hardened as Debian builds: bound at load time (bindnow), fortified calls, in every binary.
check_deb_hardening() {
  local root=$DEBS/hardening binary
  rm -rf "$root"
  dpkg -x "$(deb_of xpmfilter)" "$root"
  dpkg -x "$(deb_of libxpmfilter-standin1)" "$root"
  dpkg -x "$(deb_of libxpmhost1)" "$root"
  while read -r binary; do
    readelf -d "$binary" | grep -E 'FLAGS.*NOW' >/dev/null || { echo "no bindnow: $binary"; return 1; }
    echo "bindnow: $binary"
  done < <(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \))
  nm -D "$root/usr/bin/xpmtool" | grep -E '__[a-z_]+_chk'
}

# The packages unpacked into a scratch root: xpmtool converts with its own filter there, and the
# example host builds from the -dev package through pkg-config and loads every image exactly.
check_deb_unpacked_converts() {
  local root=$DEBS/root package out cflags plugin
  rm -rf "$root"
  for package in "${PACKAGES[@]}"; do dpkg -x "$(deb_of "$package")" "$root"; done
  converts "$root/usr/bin/xpmtool" "$root/usr"
  python_reads "$root/usr" "$root/usr/lib/python3/dist-packages"
  export PKG_CONFIG_PATH=$root/usr/lib/$(multiarch)/pkgconfig
  cflags=$(pkg-config --cflags xpmfilter)
  plugin=$(pkg-config --variable=plugin xpmfilter)
  [[ $plugin == "$root/"* && -f $plugin ]]
  out=$DEBS/example
  mkdir -p "$out"
  # shellcheck disable=SC2086
  cc -std=c11 -pedantic -Wall -Wextra -Werror $cflags -rdynamic -o "$out/example_host" \
    "$root"/usr/share/doc/libxpmfilter-dev/examples/{host,kernel}.c -ldl
  loads_like_the_reference "$out/example_host" "$plugin"
}

# The packages carry the project's version (debian/changelog and project() agree).
check_deb_version() {
  local project changelog
  project=$(sed -nE 's/^project\(xpmfilter VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
  changelog=$(dpkg-parsechangelog -l debian/changelog -S Version)
  echo "project $project, changelog $changelog"
  [[ $project == "$changelog" ]]
  for package in "${PACKAGES[@]}"; do
    [[ $(dpkg-deb -f "$(deb_of "$package")" Version) == "$project" ]]
  done
}
