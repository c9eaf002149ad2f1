# The Windows SDK checks of checks.sh (sourced): the zip cross-built from the windows-release
# preset and unpacked, its contents, and the example hosts built from the unpacked SDK alone (by
# CMake through its package, and by mingw by hand), run under wine.
readonly WINDOWS_BUILD=$BUILD/windows-sdk
readonly SDK=$WORK/windows/sdk
readonly SDK_DLLS=(xpmfilter.dll hostkernel.dll libxpmhost.dll)

wine_run() {
  local wine
  wine=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || command -v wine)
  WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "$wine" "$@"
}

check_windows_sdk() {
  local zip
  cmake -S "$SOURCE" --preset windows-release -B "$WINDOWS_BUILD" -DXPM_WARNINGS_AS_ERRORS=ON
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
  lists_exactly "$WORK/windows/zip.list" "${SDK_DLLS[@]/#/bin/}" lib/hostkernel.def \
    lib/libhostkernel.dll.a lib/hostkernel.lib lib/libxpmhost.dll.a lib/xpmhost.lib \
    lib/cmake/xpmfilter/xpmfilter{Config,ConfigVersion,Targets,Targets-release}.cmake \
    include/xpmfilter/{kernel,records,standin,picture}.h \
    examples/{host.c,kernel.c,picture.c,CMakeLists.txt} README.md LICENSE \
    licenses/mingw-w64-runtime.txt licenses/gcc-runtime.txt
  # The README is the Windows one; the notices name what the DLLs link.
  grep -q '^# xpmfilter SDK for 64-bit Windows' "$SDK/README.md"
  grep -q 'winpthreads' "$SDK/licenses/mingw-w64-runtime.txt"
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$SDK/licenses/gcc-runtime.txt"
  # No path of the trees it was built from or in; optimised and without debug information.
  holds_no_path "$SDK" "$SOURCE" "$BUILD"
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$WINDOWS_BUILD/CMakeCache.txt"
  local dll
  for dll in "${SDK_DLLS[@]}"; do
    ! "$MINGW-objdump" -h "$SDK/bin/$dll" | grep -E '\.debug_' || { echo "debug sections in $dll"; return 1; }
    echo "$dll: $(stat -c %s "$SDK/bin/$dll") bytes, no debug sections"
  done
  # The stand-in DLL exports the eleven services by ordinal and its host controls by name;
  # libxpmhost.dll the picture interface; every DLL imports only Windows' own DLLs and ours.
  bash "$SOURCE/tests/check_boundary.sh" pe-standin "$SDK/bin/hostkernel.dll" "$MINGW-objdump"
  bash "$SOURCE/tests/check_boundary.sh" pe-host "$SDK/bin/libxpmhost.dll" \
    "$SDK/include/xpmfilter/picture.h" "$MINGW-objdump"
  bash "$SOURCE/tests/check_boundary.sh" pe "$SDK/bin/xpmfilter.dll" hostkernel.dll "$MINGW-objdump"
  ! "$MINGW-objdump" -p "$SDK/bin/libxpmhost.dll" "$SDK/bin/hostkernel.dll" |
    sed -n 's/.*DLL Name: //p' | grep -viE '^(kernel32|msvcrt|ntdll|user32|advapi32|hostkernel)\.dll$'
}

mingw_cc() { "$MINGW-gcc" -std=c11 -pedantic -Wall -Wextra -Werror -I"$SDK/include" "$@"; }

# The examples' CMakeLists.txt from the unpacked SDK alone, with MinGW's compiler and the SDK's
# CMake package: each host loads every image as the host kit does and saves what it loads.
check_windows_example_cmake() {
  local out=$WORK/windows/example-cmake
  rm -rf "$out"
  cmake -S "$SDK/examples" -B "$out" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER="$MINGW-gcc-posix" -DCMAKE_PREFIX_PATH="$SDK" \
    -DCMAKE_C_FLAGS="-pedantic -Wall -Wextra -Werror"
  cmake --build "$out"
  cd "$out"
  loads_like_the_reference wine_run own-kernel/example_host.exe "$SDK/bin/xpmfilter.dll"
  SAVED_CHECKER=(wine_run own-kernel/example_host.exe "$SDK/bin/xpmfilter.dll")
  saves_what_it_loads wine_run own-kernel/example_host.exe "$SDK/bin/xpmfilter.dll"
  saves_what_it_loads wine_run example_picture.exe
}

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

# Hosts linked through each of the SDK's import libraries (the stand-in hostkernel.dll's, and
# libxpmhost.dll's for the picture interface), run beside the SDK's DLLs.
check_windows_import_libraries() {
  local run=$WORK/windows/imports library name
  rm -rf "$run"
  mkdir -p "$run"
  cp "$SDK"/bin/*.dll "$run/"
  cd "$run"
  for library in libhostkernel.dll.a hostkernel.lib; do
    echo "== $library"
    name=host-${library%%.*}
    mingw_cc -o "$name.exe" "$SDK/examples/host.c" "$SDK/lib/$library"
    "$MINGW-objdump" -p "$name.exe" | grep -i 'DLL Name: hostkernel.dll'
    loads_like_the_reference wine_run "$name.exe" xpmfilter.dll
  done
  for library in libxpmhost.dll.a xpmhost.lib; do
    echo "== $library"
    name=picture-${library%%.*}
    mingw_cc -o "$name.exe" "$SDK/examples/picture.c" "$SDK/lib/$library"
    "$MINGW-objdump" -p "$name.exe" | grep -i 'DLL Name: libxpmhost.dll'
    SAVED_CHECKER=(wine_run host-libhostkernel.exe xpmfilter.dll)
    saves_what_it_loads wine_run "$name.exe"
  done
}
