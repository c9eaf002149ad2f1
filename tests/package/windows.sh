# The Windows SDK checks of checks.sh (sourced): the zip cross-built and unpacked, its contents,
# and the example host built with mingw from the unpacked SDK alone, run under wine.
readonly WINDOWS_BUILD=$BUILD/windows-sdk
readonly SDK=$WORK/windows/sdk

wine_run() {
  local wine
  wine=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || command -v wine)
  WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all "$wine" "$@"
}

check_windows_sdk() {
  local zip
  cmake -S "$SOURCE" -B "$WINDOWS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-w64.cmake" -DXPM_WARNINGS_AS_ERRORS=ON \
    -DXPM_BUILD_TESTS=OFF -DXPM_BUILD_BENCH=OFF
  cmake --build "$WINDOWS_BUILD"
  rm -rf "$WINDOWS_BUILD/packages" "$WORK/windows"
  (cd "$WINDOWS_BUILD" && cpack -G ZIP)
  zip=$(ls "$WINDOWS_BUILD"/packages/*.zip)
  mkdir -p "$WORK/windows"
  (cd "$WORK/windows" && cmake -E tar xf "$zip")
  mv "$WORK/windows/$(basename "$zip" .zip)" "$SDK"
  cmake -E tar tf "$zip" | sed "s|^$(basename "$zip" .zip)/||" >"$WORK/windows/zip.list"
  # Wine makes its prefix on first use, once for the checks that follow.
  wine_run wineboot --init
}

check_windows_sdk_contents() {
  lists_exactly "$WORK/windows/zip.list" bin/xpmfilter.dll bin/hostkernel.dll lib/hostkernel.def \
    lib/libhostkernel.dll.a lib/hostkernel.lib include/xpmfilter/kernel.h \
    include/xpmfilter/records.h examples/host.c examples/kernel.c README.md LICENSE
  # The stand-in DLL exports the eleven services by ordinal and no name.
  bash "$SOURCE/tests/check_boundary.sh" pe-kernel "$SDK/bin/hostkernel.dll" "$MINGW-objdump"
}

mingw_cc() { "$MINGW-gcc" -std=c11 -pedantic -Wall -Wextra -Werror -I"$SDK/include" "$@"; }

# A host that brings its own kernel: hostkernel.dll made from the example's kernel and the SDK's
# .def, the host linked against it, and only the SDK's filter beside (not its kernel DLL).
check_windows_example_own_kernel() {
  local own=$WORK/windows/own
  rm -rf "$own"
  mkdir -p "$own/plugin"
  mingw_cc -shared -o "$own/hostkernel.dll" "$SDK/examples/kernel.c" "$SDK/lib/hostkernel.def" \
    -Wl,--out-implib,"$own/libhostkernel.dll.a"
  mingw_cc -o "$own/host.exe" "$SDK/examples/host.c" -L"$own" -lhostkernel
  cp "$SDK/bin/xpmfilter.dll" "$own/plugin/"
  # Its kernel exports the services by ordinal alone, as the filter imports them.
  bash "$SOURCE/tests/check_boundary.sh" pe-kernel "$own/hostkernel.dll" "$MINGW-objdump"
  cd "$own"
  loads_like_the_reference wine_run host.exe plugin/xpmfilter.dll
}

# A host linked against the stand-in hostkernel.dll through each of the SDK's import libraries,
# run beside the SDK's two DLLs.
check_windows_import_libraries() {
  local run=$WORK/windows/imports library
  rm -rf "$run"
  mkdir -p "$run"
  cp "$SDK"/bin/*.dll "$run/"
  cd "$run"
  for library in libhostkernel.dll.a hostkernel.lib; do
    echo "== $library"
    mingw_cc -o "host-${library%%.*}.exe" "$SDK/examples/host.c" "$SDK/lib/$library"
    "$MINGW-objdump" -p "host-${library%%.*}.exe" | grep -i 'DLL Name: hostkernel.dll'
    loads_like_the_reference wine_run "host-${library%%.*}.exe" xpmfilter.dll
  done
}
