# The Linux install, in the GNU layout (multiarch libdir with the system prefix):
#   bin/xpmtool                             finds the kernel library through a RUNPATH relative
#                                           to $ORIGIN, and the filter relative to that
#   LIBDIR/libxpmfilter-standin.so.1        the stand-in kernel (services and host controls)
#   LIBDIR/libxpmhost.so.1                  the picture interface for applications (picture.h)
#   lib/python3/dist-packages/xpmfilter/    the Python package (python/CMakeLists.txt)
#   LIBDIR/xpmfilter/xpmfilter.so           the filter, a plugin in a directory of its own
#   INCLUDEDIR/xpmfilter/                   the public headers
#   LIBDIR/pkgconfig/xpmfilter.pc           Cflags, and the plugin's path as the variable plugin
#   LIBDIR/cmake/xpmfilter/                 find_package(xpmfilter): xpmfilter::headers,
#                                           xpmfilter::standin, xpmfilter::host, XPMFILTER_PLUGIN
#   MANDIR/man1/xpmtool.1, DOCDIR/          the man page, the README, the licence and the example
#                                           host (DOCDIR/examples/)
# Every path inside the installed files is relative to where they lie, so a moved prefix works.
include(CMakePackageConfigHelpers)

set(XPM_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/${XPM_PLUGIN_SUBDIR})
set(XPM_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})

install(TARGETS xpmfilter LIBRARY DESTINATION ${XPM_PLUGIN_INSTALL_DIR})
install(TARGETS xpmfilter_standin xpmfilter_headers xpmhost EXPORT xpmfilterTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/xpmfilter DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/host.c examples/kernel.c examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# pkg-config: the prefix found from the .pc file's own directory.
file(RELATIVE_PATH XPM_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" XPM_PC_TO_PREFIX "${XPM_PC_TO_PREFIX}")
configure_file(cmake/xpmfilter.pc.in ${CMAKE_BINARY_DIR}/xpmfilter.pc.configured @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/xpmfilter.pc INPUT ${CMAKE_BINARY_DIR}/xpmfilter.pc.configured)
install(FILES ${CMAKE_BINARY_DIR}/xpmfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package.
install(EXPORT xpmfilterTargets NAMESPACE xpmfilter:: DESTINATION ${XPM_CMAKE_INSTALL_DIR})
set(XPM_PLUGIN_RELATIVE ${XPM_PLUGIN_INSTALL_DIR}/xpmfilter${CMAKE_SHARED_LIBRARY_SUFFIX})
configure_package_config_file(cmake/xpmfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/xpmfilterConfig.cmake INSTALL_DESTINATION ${XPM_CMAKE_INSTALL_DIR}
  PATH_VARS XPM_PLUGIN_RELATIVE)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/xpmfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/xpmfilterConfig.cmake
              ${CMAKE_BINARY_DIR}/xpmfilterConfigVersion.cmake
        DESTINATION ${XPM_CMAKE_INSTALL_DIR})
