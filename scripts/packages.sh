# Sourced by the scripts. The one list of Debian packages is scripts/packages.txt.
#   packages_for WHAT...       prints the packages that those stages or scripts need
#   install_missing PACKAGE... installs, as root on Debian, those packages that are not installed
#                              yet, and does nothing when all are there

readonly XPM_BUILD_USERS="native release asan valgrind tsan package clang browser demo bench"

packages_for() {
  local list
  list="$(dirname "${BASH_SOURCE[0]}")/packages.txt"
  sed -e 's/#.*//' "$list" | awk -v wanted=" $* " -v build=" $XPM_BUILD_USERS " '
    NF < 2 { next }
    {
      for (i = 2; i <= NF; ++i) {
        if ($i == "all" || index(wanted, " " $i " ") ||
            ($i == "build" && build_wanted())) { print $1; next }
      }
    }
    function build_wanted(   n, words, j) {
      n = split(wanted, words, " ")
      for (j = 1; j <= n; ++j) if (index(build, " " words[j] " ")) return 1
      return 0
    }'
}

install_missing() {
  local missing=() package
  if ! command -v dpkg-query >/dev/null; then
    echo "not a Debian system: make sure these are installed: $*"
    return 0
  fi
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if ((${#missing[@]} == 0)); then
    echo "all packages present"
    return 0
  fi
  echo "installing: ${missing[*]}"
  if [[ $(id -u) != 0 ]]; then
    echo "not root: install these packages first: ${missing[*]}" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}
