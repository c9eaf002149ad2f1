# The packages in a scratch Debian root of the checks' own (debootstrap, sourced by debian.sh):
# each installs alone and purges cleanly, the filter and libxpmhost bring in neither xpmtool nor
# what only xpmtool links, all of them work together, the previous release's packages upgrade to
# these, and a purge after use leaves nothing of them behind. Needs root, debootstrap and
# Debian's mirror; the minimal root is made once per build tree and copied for each run.
readonly ROOT_CACHE=$BUILD/debian-root
readonly ROOT=$WORK/scratch-root
readonly SUITE=bookworm

# Runs a shell command line in the scratch root, with a /proc of its own that ends with it.
in_root() {
  unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    sh "$ROOT" "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes LC_ALL=C.UTF-8 sh -euc "$1"
}

make_root() {
  if [[ ! -f $ROOT_CACHE/.complete ]]; then
    rm -rf "$ROOT_CACHE"
    debootstrap --variant=minbase "$SUITE" "$ROOT_CACHE" http://deb.debian.org/debian \
      >"$WORK/debootstrap.log" 2>&1 || { tail -n 30 "$WORK/debootstrap.log"; return 1; }
    touch "$ROOT_CACHE/.complete"
  fi
  rm -rf "$ROOT"
  cp -a "$ROOT_CACHE" "$ROOT"
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
  # No terminal in the root: dpkg's output straight through.
  echo 'Dpkg::Use-Pty "0";' >"$ROOT/etc/apt/apt.conf.d/90checks"
  mkdir -p "$ROOT/debs/new" "$ROOT/debs/old" "$ROOT/samples"
  for package in "${PACKAGES[@]}"; do cp "$(deb_of "$package")" "$ROOT/debs/new/"; done
  cp "$SOURCE"/samples/*.xpm "$ROOT/samples/"
  # The new packages as a repository beside Debian's, as a user's apt would see them.
  (cd "$ROOT/debs/new" && dpkg-scanpackages --multiversion . 2>/dev/null >Packages)
  echo 'deb [trusted=yes] file:/debs/new ./' >"$ROOT/etc/apt/sources.list.d/xpmfilter.list"
  in_root 'apt-get update -qq'
}

changelog_version_at() {
  git -C "$SOURCE" show "$1:debian/changelog" 2>/dev/null | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p'
}
project_version_at() {
  git -C "$SOURCE" show "$1:CMakeLists.txt" 2>/dev/null |
    sed -nE 's/^project\(xpmfilter VERSION ([0-9.]+).*/\1/p'
}
# Whether the commit $1 holds the version $2 in debian/changelog or in project().
holds_version() { [[ $(changelog_version_at "$1") == "$2" || $(project_version_at "$1") == "$2" ]]; }

# The commit of the previous release's last state: the parent of the commit that first set this
# tree's version in debian/changelog or project() (HEAD, when neither is committed yet). Found by
# the text that commit added, so that branches merged since do not count as releases.
previous_release_commit() {
  local current introduced
  current=$(version)
  git -C "$SOURCE" rev-parse -q --verify HEAD >/dev/null 2>&1 || return 0
  if ! holds_version HEAD "$current"; then
    echo HEAD
    return
  fi
  introduced=$(git -C "$SOURCE" log --reverse --format=%H -S"xpmfilter ($current)" -- debian/changelog | head -n 1)
  [[ -n $introduced ]] ||
    introduced=$(git -C "$SOURCE" log --reverse --format=%H -S"project(xpmfilter VERSION $current " -- CMakeLists.txt | head -n 1)
  [[ -n $introduced ]] && echo "$introduced^"
}

# The previous release's packages; none (and no upgrade to check) outside a git checkout or
# before a first release.
build_previous_release() {
  local commit old src
  commit=$(previous_release_commit)
  [[ -n $commit ]] || return 0
  old=$(changelog_version_at "$commit")
  [[ -n $old ]] || return 0
  src=$WORK/deb-previous/xpmfilter-$old
  rm -rf "$WORK/deb-previous"
  mkdir -p "$src"
  git -C "$SOURCE" archive "$commit" | tar -x -C "$src"
  build_debs "$src" "$WORK/deb-previous/out"
  cp "$WORK/deb-previous/out"/*.deb "$ROOT/debs/old/"
  rm -f "$ROOT"/debs/old/*-dbgsym_*.deb
  echo "previous release $old ($(git -C "$SOURCE" rev-parse --short "$commit")):" \
    "$(cd "$ROOT/debs/old" && ls | tr '\n' ' ')"
}

# What of the project's is in the root: its packages' names as dpkg knows them, and every path
# that names it.
project_traces() {
  in_root "dpkg-query -W -f '\${db:Status-Abbrev} \${Package}\n' 2>/dev/null |
             grep -E ' (xpm|libxpm|python3-xpm)' || true
           find / -xdev \( -path /proc -o -path /debs -o -path /samples \) -prune -o \
             -name '*xpm*' -print | sort"
}

installed_packages() { in_root "dpkg-query -W -f '\${Package}\n'"; }

# Installing the package $1 brought in none of the packages after $2 (the packages the root
# had before) that the root did not have.
brings_none_of() {
  local package=$1 had=$2 brought forbidden
  shift 2
  brought=$(comm -13 <(sort <<<"$had") <(installed_packages | sort))
  for forbidden in "$@"; do
    ! grep -qx "$forbidden" <<<"$brought" || { echo "$package brought in $forbidden"; return 1; }
  done
  echo "$package brought in $(tr '\n' ' ' <<<"$brought")and none of $*"
}

# Purges the project's packages and what they alone brought in; the root then holds nothing of
# the project that it did not hold before ($1: project_traces from then).
purges_cleanly() {
  in_root 'apt-get purge -y -qq $(dpkg-query -W -f "\${Package}\n" | grep -E "^(xpm|libxpm|python3-xpm)") >/dev/null
           apt-get autoremove --purge -y -qq >/dev/null'
  local after
  after=$(project_traces)
  [[ $after == "$1" ]] || { diff <(echo "$1") <(echo "$after"); echo "left behind after purge (>)"; return 1; }
}

check_deb_scratch_root() {
  [[ $(id -u) == 0 ]] && command -v debootstrap >/dev/null ||
    { echo "needs root and debootstrap"; return 77; }
  make_root
  build_previous_release
  local before package base
  before=$(project_traces)
  base=$(installed_packages)

  for package in "${PACKAGES[@]}"; do
    echo "== $package alone"
    in_root "apt-get install -y -qq $package >/dev/null"
    # Pillow itself links libimagequant: the Python package is held to the tool alone.
    case $package in
      xpmtool) ;;
      python3-xpmfilter) brings_none_of "$package" "$base" xpmtool ;;
      *) brings_none_of "$package" "$base" "${TOOL_ONLY[@]}" ;;
    esac
    purges_cleanly "$before"
  done

  echo "== every package, used"
  in_root "apt-get install -y -qq ${PACKAGES[*]} >/dev/null
           xpmtool --version
           xpmtool convert /samples/badge32.xpm /tmp/badge.png
           xpmtool info /tmp/badge.png
           python3 -c 'import PIL.Image, xpmfilter; print(PIL.Image.open(\"/samples/icon.xpm\").convert(\"RGBA\").size)'
           ls /usr/lib/python3/dist-packages/xpmfilter/__pycache__ | grep -q '[.]pyc\$'"
  purges_cleanly "$before"

  # The previous release as its user has it (its Python package imported as root), then xpmtool
  # installed from the new release, which takes over the old xpmfilter's files, and the rest
  # upgraded.
  if [[ -n $(ls "$ROOT/debs/old") ]]; then
    echo "== the previous release, upgraded"
    in_root 'apt-get install -y -qq /debs/old/*.deb >/dev/null
             python3 -c "import xpmfilter"
             apt-get install -y -qq xpmtool >/dev/null
             apt-get full-upgrade -y -qq >/dev/null
             dpkg-query -W -f "\${Package} \${Version}\n" | grep -E "^(xpm|libxpm|python3-xpm)"
             xpmtool --version | head -n 2
             dpkg -S /usr/bin/xpmtool | grep -qx "xpmtool: /usr/bin/xpmtool"
             python3 -c "import xpmfilter"'
    purges_cleanly "$before"
  fi
}
