# Cross build for 64-bit Windows with mingw-w64 (posix thread model, so that std::thread and
# std::mutex exist for GoogleTest). Tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(XPM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${XPM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XPM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${XPM_MINGW_TRIPLET}-windres)
find_program(CMAKE_DLLTOOL ${XPM_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP ${XPM_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${XPM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs the 64-bit loader outside PATH; `wine` is the fallback launcher.
find_program(XPM_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT XPM_WINE64)
  find_program(XPM_WINE64 NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(XPM_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${XPM_WINE64})
endif()
