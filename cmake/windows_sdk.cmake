# The Windows install, which cpack zips into the SDK:
#   bin/          xpmfilter.dll and the stand-in hostkernel.dll (the eleven services by ordinal)
#   lib/          hostkernel.def, the ordinals for a host that builds its own kernel DLL, and the
#                 stand-in DLL's import libraries: libhostkernel.dll.a (MinGW) and hostkernel.lib
#                 (MSVC, when llvm-dlltool is there to make it)
#   include/xpmfilter/, examples/ (a host in C), README.md, LICENSE
install(FILES $<TARGET_FILE:xpmfilter> $<TARGET_FILE:xpmfilter_standin> DESTINATION bin)
install(FILES $<TARGET_LINKER_FILE:xpmfilter_standin> ${XPM_KERNEL_DEF} DESTINATION lib)
# picture.h belongs to libxpmhost, which the Windows SDK does not ship.
install(DIRECTORY include/xpmfilter DESTINATION include PATTERN picture.h EXCLUDE)
install(FILES examples/host.c examples/kernel.c DESTINATION examples)
install(FILES README.md LICENSE DESTINATION .)

find_program(XPM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(XPM_LLVM_DLLTOOL)
  set(XPM_MSVC_IMPORTS ${CMAKE_BINARY_DIR}/shipped/${XPM_KERNEL_NAME}.lib)
  add_custom_command(OUTPUT ${XPM_MSVC_IMPORTS}
    COMMAND ${XPM_LLVM_DLLTOOL} -m i386:x86-64 -d ${XPM_KERNEL_DEF} -l ${XPM_MSVC_IMPORTS}
    DEPENDS ${XPM_KERNEL_DEF}
    COMMENT "MSVC import library for ${XPM_KERNEL_DLL}")
  add_custom_target(msvc_imports ALL DEPENDS ${XPM_MSVC_IMPORTS})
  install(FILES ${XPM_MSVC_IMPORTS} DESTINATION lib)
else()
  message(STATUS "llvm-dlltool not found: the SDK has no MSVC import library (install llvm-14)")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
include(CPack)
