# The WebAssembly build's libraries: libpng, zlib and libimagequant built from Debian's source
# packages of the native build's versions by scripts/wasm_deps.sh (at configure, when what it built
# is missing or stale), found as the native build finds them: PNG::PNG, ZLIB::ZLIB and
# PkgConfig::IMAGEQUANT, visible in every folder below this one.
set(XPM_WASM_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH
    "Where scripts/wasm_deps.sh keeps the sources and the built libraries")
set(XPM_WASM_DEPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../scripts/wasm_deps.sh)
file(GLOB XPM_WASM_DEPS_FILES ${CMAKE_CURRENT_LIST_DIR}/../scripts/wasm_deps/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${XPM_WASM_DEPS_SCRIPT}
                                                              ${XPM_WASM_DEPS_FILES})
execute_process(COMMAND bash ${XPM_WASM_DEPS_SCRIPT} ${XPM_WASM_DEPS} RESULT_VARIABLE deps_status)
if(NOT deps_status EQUAL 0)
  message(FATAL_ERROR "scripts/wasm_deps.sh could not build the page's libraries (see above)")
endif()

set(XPM_WASM_PREFIX ${XPM_WASM_DEPS}/prefix)
# First among the roots, so that nothing of the same name elsewhere is found instead.
list(PREPEND CMAKE_FIND_ROOT_PATH ${XPM_WASM_PREFIX})
# pkg-config reads the prefix's modules only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${XPM_WASM_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IMAGEQUANT REQUIRED IMPORTED_TARGET imagequant)
foreach(library IN ITEMS ZLIB_LIBRARIES PNG_LIBRARIES IMAGEQUANT_LINK_LIBRARIES)
  foreach(file IN LISTS ${library})
    if(IS_ABSOLUTE ${file} AND NOT file MATCHES "^${XPM_WASM_PREFIX}/")
      message(FATAL_ERROR "${library} is ${file}, not the one built in ${XPM_WASM_PREFIX}")
    endif()
  endforeach()
endforeach()
file(STRINGS ${XPM_WASM_PREFIX}/versions.txt XPM_WASM_BUILT REGEX "^built ")
message(STATUS "The page's libraries (${XPM_WASM_PREFIX}): ${XPM_WASM_BUILT}")
