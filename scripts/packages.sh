# Sourced by the scripts: install_missing PACKAGE... installs, as root on Debian, those packages
# that are not installed yet, and does nothing when all are there.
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
