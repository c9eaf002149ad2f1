# Toolchain file of the WebAssembly build: the system's emscripten (Debian's package), found
# from emcc on the PATH. No emscripten ports: they download their sources.
find_program(XPM_EMCC emcc REQUIRED)
get_filename_component(XPM_EMCC_REAL ${XPM_EMCC} REALPATH)
get_filename_component(XPM_EMSCRIPTEN_ROOT ${XPM_EMCC_REAL} DIRECTORY)
include(${XPM_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)

# emcc's JavaScript optimiser needs acorn, which Debian keeps in /usr/share/nodejs, where a node
# from another source does not look.
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env "NODE_PATH=/usr/share/nodejs:$ENV{NODE_PATH}")
