# The Windows SDK, which cpack zips (build it from the windows-release preset: optimised, and
# stripped by cpack):
#   bin/          xpmfilter.dll; the stand-in hostkernel.dll (the eleven services by ordinal, the
#                 host controls of standin.h by name); libxpmhost.dll, the picture interface
#   lib/          hostkernel.def, the ordinals for a host that builds its own kernel DLL; the
#                 import libraries of the two libraries: libhostkernel.dll.a and libxpmhost.dll.a
#                 (MinGW), hostkernel.lib and xpmhost.lib (MSVC, when llvm-dlltool is there)
#   lib/cmake/xpmfilter/   find_package(xpmfilter): xpmfilter::headers, xpmfilter::standin,
#                 xpmfilter::host, xpmfilter::plugin, XPMFILTER_PLUGIN and XPMFILTER_KERNEL_DEF
#   include/xpmfilter/, examples/ (hosts in C with their CMakeLists.txt), README.md (for Windows
#   users), LICENSE, licenses/ (the notices of the runtime linked into the DLLs)
include(CMakePackageConfigHelpers)

# libxpmhost.dll exports the functions of picture.h and nothing else: the names of the version
# script, as a .def file.
file(STRINGS ${CMAKE_SOURCE_DIR}/host/xpmhost.map XPM_PICTURE_FUNCTIONS REGEX "^ +xpm[A-Za-z]+;")
list(TRANSFORM XPM_PICTURE_FUNCTIONS REPLACE "^ +(xpm[A-Za-z]+);.*" "  \\1\n")
string(JOIN "" XPM_PICTURE_FUNCTIONS ${XPM_PICTURE_FUNCTIONS})
set(XPM_HOST_DEF ${CMAKE_BINARY_DIR}/shipped/libxpmhost.def)
file(WRITE ${XPM_HOST_DEF} "LIBRARY libxpmhost.dll\nEXPORTS\n${XPM_PICTURE_FUNCTIONS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/xpmhost.map)
target_sources(xpmhost PRIVATE ${XPM_HOST_DEF})
target_link_options(xpmhost PRIVATE ${XPM_STATIC_RUNTIME})
set_target_properties(xpmhost PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shipped)
xpm_version_resource(xpmhost libxpmhost.dll "Pictures from XPM files through ${PROJECT_NAME}")

install(TARGETS xpmfilter RUNTIME DESTINATION bin)
install(TARGETS xpmfilter_standin xpmhost xpmfilter_headers EXPORT xpmfilterTargets
        RUNTIME DESTINATION bin ARCHIVE DESTINATION lib INCLUDES DESTINATION include)
install(FILES ${XPM_KERNEL_DEF} DESTINATION lib)
install(DIRECTORY include/xpmfilter DESTINATION include)
install(FILES examples/host.c examples/kernel.c examples/picture.c examples/CMakeLists.txt
        DESTINATION examples)
install(FILES doc/windows/README.md LICENSE DESTINATION .)

# MinGW's runtime is linked into every DLL (XPM_STATIC_RUNTIME): its notices go with them, as
# the toolchain's packages give them.
if(XPM_STATIC_RUNTIME)
  set(XPM_MINGW_RUNTIME_NOTICE /usr/share/doc/mingw-w64-x86-64-dev/copyright CACHE FILEPATH
      "Licence notices of the mingw-w64 runtime (CRT, winpthreads)")
  set(XPM_GCC_RUNTIME_NOTICE /usr/share/doc/gcc-mingw-w64-base/copyright CACHE FILEPATH
      "Licence notices of GCC's runtime libraries (libgcc, libstdc++)")
  foreach(notice IN ITEMS MINGW GCC)
    if(NOT EXISTS ${XPM_${notice}_RUNTIME_NOTICE})
      message(WARNING "${XPM_${notice}_RUNTIME_NOTICE} not found: the SDK lacks that notice")
    endif()
  endforeach()
  install(FILES ${XPM_MINGW_RUNTIME_NOTICE} DESTINATION licenses RENAME mingw-w64-runtime.txt
          OPTIONAL)
  install(FILES ${XPM_GCC_RUNTIME_NOTICE} DESTINATION licenses RENAME gcc-runtime.txt OPTIONAL)
endif()

# MSVC import libraries, from the .def files.
find_program(XPM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(XPM_LLVM_DLLTOOL)
  set(XPM_MSVC_IMPORTS "")
  foreach(pair IN ITEMS "${XPM_KERNEL_NAME}|${XPM_STANDIN_DEF}" "xpmhost|${XPM_HOST_DEF}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 def)
    set(library ${CMAKE_BINARY_DIR}/shipped/${name}.lib)
    add_custom_command(OUTPUT ${library}
      COMMAND ${XPM_LLVM_DLLTOOL} -m i386:x86-64 -d ${def} -l ${library}
      DEPENDS ${def} COMMENT "MSVC import library ${name}.lib")
    list(APPEND XPM_MSVC_IMPORTS ${library})
  endforeach()
  add_custom_target(msvc_imports ALL DEPENDS ${XPM_MSVC_IMPORTS})
  install(FILES ${XPM_MSVC_IMPORTS} DESTINATION lib)
  # MSVC links the .lib import libraries; MinGW the .dll.a ones the targets name.
  set(XPM_CONFIG_EXTRA "if(MSVC)
  foreach(pair IN ITEMS \"standin|${XPM_KERNEL_NAME}\" \"host|xpmhost\")
    string(REPLACE \"|\" \";\" pair \"\${pair}\")
    list(GET pair 0 target)
    list(GET pair 1 library)
    get_target_property(configurations xpmfilter::\${target} IMPORTED_CONFIGURATIONS)
    foreach(configuration IN LISTS configurations)
      set_target_properties(xpmfilter::\${target} PROPERTIES IMPORTED_IMPLIB_\${configuration}
                            \"\${PACKAGE_PREFIX_DIR}/lib/\${library}.lib\")
    endforeach()
  endforeach()
endif()
")
else()
  set(XPM_CONFIG_EXTRA "")
  message(STATUS "llvm-dlltool not found: the SDK has no MSVC import libraries (install llvm-14)")
endif()

# The CMake package; XPMFILTER_KERNEL_DEF is for a host's own hostkernel.dll.
set(XPM_CMAKE_INSTALL_DIR lib/cmake/${PROJECT_NAME})
install(EXPORT xpmfilterTargets NAMESPACE xpmfilter:: DESTINATION ${XPM_CMAKE_INSTALL_DIR})
set(XPM_PLUGIN_RELATIVE bin/xpmfilter.dll)
set(XPM_CONFIG_EXTRA_DOC "XPMFILTER_KERNEL_DEF is
# lib/hostkernel.def, the ordinals for a host's own hostkernel.dll.")
string(PREPEND XPM_CONFIG_EXTRA
       "set_and_check(XPMFILTER_KERNEL_DEF \"\${PACKAGE_PREFIX_DIR}/lib/${XPM_KERNEL_NAME}.def\")\n")
configure_package_config_file(cmake/xpmfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/xpmfilterConfig.cmake INSTALL_DESTINATION ${XPM_CMAKE_INSTALL_DIR}
  PATH_VARS XPM_PLUGIN_RELATIVE)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/xpmfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/xpmfilterConfig.cmake
              ${CMAKE_BINARY_DIR}/xpmfilterConfigVersion.cmake
        DESTINATION ${XPM_CMAKE_INSTALL_DIR})

set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
include(CPack)
