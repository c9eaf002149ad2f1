# The Linux install, in the GNU layout (multiarch libdir with the system prefix):
#   bin/xpmtool                             finds the kernel library through a RUNPATH relative
#                                           to $ORIGIN, and the filter relative to that
#   LIBDIR/libxpmfilter-standin.so.1        the stand-in kernel (services and host controls)
#   LIBDIR/libxpmhost.so.1                  the picture interface for applications (picture.h)
#   lib/python3/dist-packages/xpmfilter/    the Python package (python/CMakeLists.txt)
#   LIBDIR/xpmfilter/xpmfilter.so           the filter, a plugin in a directory of its own
#   INCLUDEDIR/xpmfilter/                   the public headers
#   LIBDIR/pkgconfig/xpmfilter.pc           Cflags, and the plugin's path as the variable plugin
#   LIBDIR/pkgconfig/xpmfilter-standin.pc   the stand-in kernel library
#   LIBDIR/pkgconfig/xpmhost.pc             libxpmhost
#   LIBDIR/cmake/xpmfilter/                 find_package(xpmfilter): xpmfilter::headers,
#                                           xpmfilter::standin, xpmfilter::host, xpmfilter::plugin
#                                           and XPMFILTER_PLUGIN
#   MANDIR/man1/xpmtool.1, DOCDIR/          the man page, the README, the licence and the example
#                                           host (DOCDIR/examples/)
# The CMake package's paths are relative to where it lies and the pkg-config modules' derive from
# their prefix, so a moved prefix works.
include(CMakePackageConfigHelpers)

set(XPM_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/${XPM_PLUGIN_SUBDIR})
set(XPM_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})

install(TARGETS xpmfilter LIBRARY DESTINATION ${XPM_PLUGIN_INSTALL_DIR})
install(TARGETS xpmfilter_standin xpmfilter_headers xpmhost EXPORT xpmfilterTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/xpmfilter DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/host.c examples/kernel.c examples/picture.c examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# pkg-config, as libpng ships it: plain paths below the prefix the files are installed to (the
# one `cmake --install --prefix` gives, so they are written at install time), every one of them
# derived from ${prefix}, so that `pkg-config --define-prefix` (a moved lib/pkgconfig) or
# `--define-variable=prefix=...` (any layout) finds a moved tree. xpmfilter: the headers and the
# plugin's path; xpmfilter-standin: the stand-in kernel; xpmhost: libxpmhost.
set(XPM_PC_MODULES xpmfilter xpmfilter-standin xpmhost)
set(XPM_PLUGIN_FILE_NAME xpmfilter${CMAKE_SHARED_MODULE_SUFFIX})
set(XPM_INSTALL_PREFIX "@XPM_INSTALL_PREFIX@")  # kept for the install step
set(XPM_PC_FILES "")
foreach(module IN LISTS XPM_PC_MODULES)
  configure_file(cmake/${module}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${module}.pc.in @ONLY)
  list(APPEND XPM_PC_FILES ${CMAKE_BINARY_DIR}/pkgconfig/${module}.pc)
endforeach()
install(CODE "
  set(XPM_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(module ${XPM_PC_MODULES})
    configure_file(\"${CMAKE_BINARY_DIR}/pkgconfig/\${module}.pc.in\"
                   \"${CMAKE_BINARY_DIR}/pkgconfig/\${module}.pc\" @ONLY)
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES ${XPM_PC_FILES})
")

# The CMake package.
install(EXPORT xpmfilterTargets NAMESPACE xpmfilter:: DESTINATION ${XPM_CMAKE_INSTALL_DIR})
set(XPM_PLUGIN_RELATIVE ${XPM_PLUGIN_INSTALL_DIR}/${XPM_PLUGIN_FILE_NAME})
set(XPM_CONFIG_EXTRA_DOC "")
set(XPM_CONFIG_EXTRA "")
configure_package_config_file(cmake/xpmfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/xpmfilterConfig.cmake INSTALL_DESTINATION ${XPM_CMAKE_INSTALL_DIR}
  PATH_VARS XPM_PLUGIN_RELATIVE)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/xpmfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/xpmfilterConfig.cmake
              ${CMAKE_BINARY_DIR}/xpmfilterConfigVersion.cmake
        DESTINATION ${XPM_CMAKE_INSTALL_DIR})
