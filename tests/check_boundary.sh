#!/usr/bin/env bash
# Checks the filter's binary boundary, the contract a host relies on:
#   elf FILTER.so KERNEL_LIBRARY [NM [READELF]]
#     the dynamic symbol table defines exactly fltInfo, fltLoad and fltSave, leaves the kernel
#     services it calls undefined under exactly their names, and the filter needs no kernel library.
#   pe FILTER.dll KERNEL_DLL [OBJDUMP]
#     the export table holds exactly the three names; the import table takes exactly the services
#     it calls from KERNEL_DLL by ordinal, no names; nothing else is imported but system DLLs.
#   elf-kernel KERNEL_LIBRARY [NM]
#     the shipped stand-in kernel defines the eleven services and its host controls, and no test
#     control (fault injection and the like stay in the test programs).
#   pe-kernel KERNEL_DLL [OBJDUMP]
#     a host's own kernel DLL exports exactly the eleven services under their ordinals, no name.
#   pe-standin KERNEL_DLL [OBJDUMP]
#     the shipped stand-in kernel DLL exports the eleven services under their ordinals, no name,
#     and the host controls by name: no test control.
#   pe-host LIBXPMHOST_DLL HEADER [OBJDUMP]
#     libxpmhost.dll exports by name exactly the functions its public header declares.
#   elf-host LIBXPMHOST HEADER [NM]
#     libxpmhost defines exactly the functions its public header declares, nothing of the C++
#     host kit inside it.
#   sources SOURCE_DIR
#     the layers of the source tree: outside src/xpm/ nothing includes a header of the codec but
#     src/xpm/xpm.h; no include runs back up the layers (public headers, codec, entry points, host
#     kit, front-end library, front ends, then tests, fuzzers and benchmarks) or across to another
#     folder of the same layer; the includes make no circle; and no target of a CMakeLists.txt
#     takes the sources of another folder or the objects of a target it does not define.
set -euo pipefail

readonly EXPORTS="fltInfo fltLoad fltSave"
# Kernel services and their ordinals in the kernel DLL.
readonly SERVICES="kernelGetPalette:74 kernelAlloc:135 kernelFree:137 kernelCopy:144 kernelFill:146
kernelClose:183 kernelOpen:184 kernelRead:185 kernelSeek:187 kernelWrite:188 kernelSetPalette:216"
# DLLs every Windows process has; the runtime must be linked in, never imported (libstdc++,
# libgcc, libwinpthread would have to ship beside the filter).
readonly SYSTEM_DLLS_PATTERN='^(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase|api-ms-win-.*)\.dll$'

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Prints the words of $1 sorted, one per line.
sorted() { tr ' \n' '\n\n' <<<"$1" | sed '/^$/d' | sort -u; }

# Compares two word lists; $3 names what is compared.
expect_same() {
  local expected actual
  expected=$(sorted "$1")
  actual=$(sorted "$2")
  if [[ "$expected" != "$actual" ]]; then
    fail "$3: expected [$(tr '\n' ' ' <<<"$expected")] got [$(tr '\n' ' ' <<<"$actual")]"
    diff <(sorted "$1") <(sorted "$2") | sed -n 's/^</  missing:/p; s/^>/  unexpected:/p' >&2 || true
  fi
}

# What a host may use of the stand-in kernel besides the services: its counters and memory files
# (libxpmhost puts one per call and removes it after).
readonly HOST_CONTROLS="standinGetStats standinResetCounters standinPutMemoryFile
standinResizeMemoryFile standinGetMemoryFile standinRemoveMemoryFile standinRemoveMemoryFiles
standinPutHostFile standinRemoveHostFile"

service_names() { for s in $SERVICES; do echo "${s%%:*}"; done; }
service_ordinals() { for s in $SERVICES; do echo "${s##*:}"; done; }
# The services the filter calls: every one but kernelCopy and kernelFill, which a kernel still
# offers (the loader links its colour records into the code table rather than copying them, and
# clears nothing that it writes before reading it).
readonly FILTER_UNCALLED="kernelCopy kernelFill"
filter_services() { for s in $SERVICES; do [[ " $FILTER_UNCALLED " == *" ${s%%:*} "* ]] || echo "$s"; done; }
filter_service_names() { for s in $(filter_services); do echo "${s%%:*}"; done; }
filter_service_ordinals() { for s in $(filter_services); do echo "${s##*:}"; done; }

check_elf() {
  local filter=$1 kernel_library=$2 nm=${3:-nm} readelf=${4:-readelf}
  local defined undefined needed
  defined=$("$nm" -D --defined-only "$filter" | awk '{print $NF}')
  expect_same "$EXPORTS" "$defined" "symbols defined by $(basename "$filter")"

  # Undefined kernel services, without any version suffix (there must be none).
  undefined=$("$nm" -D --undefined-only "$filter" | awk '{print $NF}' | grep -E '^kernel' || true)
  expect_same "$(filter_service_names)" "$undefined" "kernel services left undefined"

  needed=$("$readelf" -d "$filter" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -qiE "kernel|$(basename "$kernel_library")" <<<"$needed"; then
    fail "$(basename "$filter") needs a kernel library: $(tr '\n' ' ' <<<"$needed")"
  fi
}

check_pe() {
  local filter=$1 kernel_dll=$2 objdump=${3:-x86_64-w64-mingw32-objdump}
  local dump names count dlls ordinals named
  dump=$("$objdump" -p "$filter")

  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
               on && /^[[:space:]]*\[/ {print $NF; next}
               on {on = 0}' <<<"$dump")
  expect_same "$EXPORTS" "$names" "names exported by $(basename "$filter")"
  # Nameless exports would only show in the address table.
  count=$(awk '/^Export Address Table --/ {on = 1; next}
               on && /^[[:space:]]*\[/ {n++; next}
               on {on = 0}
               END {print n + 0}' <<<"$dump")
  [[ "$count" == 3 ]] || fail "$(basename "$filter") export address table has $count entries, not 3"

  # One "dll entry" line per import: ordinal-only entries show "<none>" as their name.
  local imports
  imports=$(awk '/DLL Name:/ {dll = tolower($3); print dll, "-"; next}
                 dll != "" && /^[[:space:]]*vma:/ {next}
                 dll != "" && NF == 0 {dll = ""; next}
                 dll != "" && $NF == "<none>" {print dll, "#" $2; next}
                 dll != "" {print dll, $NF}' <<<"$dump")

  dlls=$(awk '$2 == "-" {print $1}' <<<"$imports")
  local kernel_lower
  kernel_lower=$(tr '[:upper:]' '[:lower:]' <<<"$kernel_dll")
  grep -qxF "$kernel_lower" <<<"$dlls" || fail "$(basename "$filter") imports nothing from $kernel_dll"
  while read -r dll; do
    [[ -z "$dll" || "$dll" == "$kernel_lower" ]] && continue
    grep -qiE "$SYSTEM_DLLS_PATTERN" <<<"$dll" || fail "$(basename "$filter") imports non-system DLL $dll"
  done <<<"$dlls"

  ordinals=$(awk -v k="$kernel_lower" '$1 == k && $2 ~ /^#/ {print substr($2, 2)}' <<<"$imports" |
    while read -r hex; do printf '%d\n' "0x$hex"; done)
  expect_same "$(filter_service_ordinals)" "$ordinals" "ordinals imported from $kernel_dll"
  named=$(awk -v k="$kernel_lower" '$1 == k && $2 != "-" && $2 !~ /^#/ {print $2}' <<<"$imports")
  [[ -z "$named" ]] || fail "$(basename "$filter") imports from $kernel_dll by name: $(tr '\n' ' ' <<<"$named")"
}

check_elf_kernel() {
  local kernel=$1 nm=${2:-nm} defined
  defined=$("$nm" -D --defined-only "$kernel" | awk '{print $NF}' | grep -vE '^_(init|fini)$' || true)
  expect_same "$(service_names) $HOST_CONTROLS" "$defined" "symbols defined by $(basename "$kernel")"
}

check_pe_kernel() {
  local kernel=$1 objdump=${2:-x86_64-w64-mingw32-objdump} dump names ordinals
  dump=$("$objdump" -p "$kernel")
  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
               on && /^[[:space:]]*\[/ {print $NF; next}
               on {on = 0}' <<<"$dump")
  [[ -z "$names" ]] || fail "$(basename "$kernel") exports names: $(tr '\n' ' ' <<<"$names")"
  # The export address table lists "[ordinal - base] +base[ordinal]" per entry.
  ordinals=$(awk '/^Export Address Table --/ {on = 1; next}
                  on && /^[[:space:]]*\[/ {print; next}
                  on {on = 0}' <<<"$dump" | sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p')
  expect_same "$(service_ordinals)" "$ordinals" "ordinals exported by $(basename "$kernel")"
}

# The names of a DLL's exports, and the ordinals of those without a name.
pe_export_names() {
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
       on && /^[[:space:]]*\[/ {print $NF; next}
       on {on = 0}' <<<"$1"
}
# The export address table lists "[ordinal - base] +base[ordinal]" per entry.
pe_export_ordinals() {
  awk '/^Export Address Table --/ {on = 1; next}
       on && /^[[:space:]]*\[/ {print; next}
       on {on = 0}' <<<"$1" | sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p'
}

check_pe_standin() {
  local kernel=$1 objdump=${2:-x86_64-w64-mingw32-objdump} dump named_ordinals unnamed
  dump=$("$objdump" -p "$kernel")
  expect_same "$HOST_CONTROLS" "$(pe_export_names "$dump")" "names exported by $(basename "$kernel")"
  # The name table lists "[ordinal - base] name" per named entry.
  named_ordinals=$(awk '/^Export Address Table -- Ordinal Base/ {base = $NF}
                        /^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                        on && /^[[:space:]]*\[/ {gsub(/[][]/, " "); print base + $1; next}
                        on {on = 0}' <<<"$dump")
  unnamed=$(comm -23 <(pe_export_ordinals "$dump" | sort -u) <(sort -u <<<"$named_ordinals"))
  expect_same "$(service_ordinals)" "$unnamed" "ordinals exported without a name by $(basename "$kernel")"
}

check_pe_host() {
  local library=$1 header=$2 objdump=${3:-x86_64-w64-mingw32-objdump} declared
  declared=$(sed -n 's/^XPM_PICTURE_API [^(]*[ *]\([a-zA-Z]*\)(.*/\1/p' "$header")
  [[ -n "$declared" ]] || fail "$(basename "$header") declares no function"
  expect_same "$declared" "$(pe_export_names "$("$objdump" -p "$library")")" \
    "names exported by $(basename "$library")"
}

check_elf_host() {
  local library=$1 header=$2 nm=${3:-nm} declared defined
  declared=$(sed -n 's/^XPM_PICTURE_API [^(]*[ *]\([a-zA-Z]*\)(.*/\1/p' "$header")
  defined=$("$nm" -D --defined-only "$library" | awk '{print $NF}' | grep -vE '^_(init|fini)$' || true)
  [[ -n "$declared" ]] || fail "$(basename "$header") declares no function"
  expect_same "$declared" "$defined" "symbols defined by $(basename "$library")"
}

# The layer of a source file, by its folder: a file may include files of a lower layer and of its
# own folder. "unit rank" for a path relative to the source tree.
layer_of() {
  case "$1" in
    include/*) echo "include 0" ;;
    src/xpm/*) echo "src/xpm 1" ;;
    examples/*) echo "examples 1" ;;  # built against an installed tree: the public headers only
    src/*) echo "src 2" ;;
    host/*) echo "host 3" ;;
    front/*) echo "front 4" ;;
    tools/*) echo "tools 5" ;;
    web/*) echo "web 5" ;;
    tests/*) echo "tests 6" ;;
    fuzz/*) echo "fuzz 6" ;;
    bench/*) echo "bench 6" ;;
    *) echo "" ;;
  esac
}

# The project file an include names, relative to the source tree; empty for a system header.
included_path() {
  case "$1" in
    xpmfilter/*) echo "include/$1" ;;
    src/* | host/* | front/* | tools/* | web/* | tests/* | fuzz/* | bench/* | examples/*) echo "$1" ;;
    *) echo "" ;;
  esac
}

readonly SOURCE_FOLDERS="include src host front tools web tests fuzz bench examples python"

check_includes() {
  local root=$1 file included unit rank its_unit its_rank edges
  edges=$(mktemp)
  while IFS= read -r file; do
    read -r unit rank <<<"$(layer_of "$file")"
    while IFS= read -r name; do
      included=$(included_path "$name")
      [[ -n "$included" ]] || continue
      echo "$file $included" >>"$edges"
      if [[ $included == src/xpm/* && $file != src/xpm/* && $included != src/xpm/xpm.h ]]; then
        fail "$file includes $included: outside the codec only src/xpm/xpm.h"
      fi
      read -r its_unit its_rank <<<"$(layer_of "$included")"
      [[ -n "$its_unit" && -n "$unit" && "$its_unit" != "$unit" ]] || continue
      if ((its_rank >= rank)); then
        fail "$file includes $included: $its_unit is not below $unit"
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$root/$file")
  done < <(cd "$root" && find $SOURCE_FOLDERS -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \
                                                      -o -name '*.inc' \) 2>/dev/null | sort)
  # tsort finds a circle among the includes.
  local loop
  if ! loop=$(tsort <"$edges" 2>&1 >/dev/null); then
    fail "the includes make a circle:$(grep -v 'contains a loop' <<<"$loop" | sed 's/^tsort://' |
      tr -d '\n')"
  fi
  rm -f "$edges"
}

check_targets() {
  local root=$1 list objects defined name source
  while IFS= read -r list; do
    # Object libraries may be taken whole only by the CMakeLists.txt that defines them.
    objects=$(grep -o '\$<TARGET_OBJECTS:[^>]*>' "$root/$list" | sed 's/\$<TARGET_OBJECTS:\(.*\)>/\1/' |
      sort -u || true)
    for name in $objects; do
      defined=$(grep -cE "add_library\($name[[:space:]]+OBJECT" "$root/$list" || true)
      ((defined > 0)) || fail "$list takes the objects of $name, which it does not define"
    done
    # A source named by a path out of the file's folder: the top of the tree, or up from it.
    while IFS= read -r source; do
      fail "$list compiles $source, a source of another folder"
    done < <(sed 's/#.*//' "$root/$list" | grep -oE '[^[:space:]()"]*\.(c|cc|cpp|cxx)\b' |
      grep -E '^\$\{(CMAKE|PROJECT)_SOURCE_DIR\}|\.\./' || true)
  done < <(cd "$root" && { echo CMakeLists.txt; find $SOURCE_FOLDERS -name CMakeLists.txt 2>/dev/null; } |
    sort)
}

check_sources() {
  local root=$1
  [[ -d "$root/src/xpm" ]] || { fail "$root is not the source tree"; return; }
  check_includes "$root"
  check_targets "$root"
}

case "${1:-}" in
  elf) [[ $# -ge 3 ]] || { echo "usage: $0 elf FILTER.so KERNEL_LIBRARY [NM [READELF]]" >&2; exit 2; }
       check_elf "${@:2}" ;;
  pe)  [[ $# -ge 3 ]] || { echo "usage: $0 pe FILTER.dll KERNEL_DLL [OBJDUMP]" >&2; exit 2; }
       check_pe "${@:2}" ;;
  elf-kernel) [[ $# -ge 2 ]] || { echo "usage: $0 elf-kernel KERNEL_LIBRARY [NM]" >&2; exit 2; }
       check_elf_kernel "${@:2}" ;;
  pe-kernel) [[ $# -ge 2 ]] || { echo "usage: $0 pe-kernel KERNEL_DLL [OBJDUMP]" >&2; exit 2; }
       check_pe_kernel "${@:2}" ;;
  pe-standin) [[ $# -ge 2 ]] || { echo "usage: $0 pe-standin KERNEL_DLL [OBJDUMP]" >&2; exit 2; }
       check_pe_standin "${@:2}" ;;
  pe-host) [[ $# -ge 3 ]] || { echo "usage: $0 pe-host LIBXPMHOST_DLL HEADER [OBJDUMP]" >&2; exit 2; }
       check_pe_host "${@:2}" ;;
  elf-host) [[ $# -ge 3 ]] || { echo "usage: $0 elf-host LIBXPMHOST HEADER [NM]" >&2; exit 2; }
       check_elf_host "${@:2}" ;;
  sources) [[ $# -ge 2 ]] || { echo "usage: $0 sources SOURCE_DIR" >&2; exit 2; }
       check_sources "$2" ;;
  *)   echo "usage: $0 elf|pe|elf-kernel|pe-kernel|pe-standin|elf-host|pe-host|sources ..." >&2; exit 2 ;;
esac

if ((failures > 0)); then
  echo "boundary check of $2: $failures failure(s)" >&2
  exit 1
fi
echo "boundary check of $2: ok"
