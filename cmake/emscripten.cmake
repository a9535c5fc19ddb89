# The Emscripten toolchain of the emcc on PATH (Debian's emscripten keeps it
# under its own tree), for the browser viewer's preset.
find_program(VORK_EMCC emcc REQUIRED)
get_filename_component(vork_emcc_real "${VORK_EMCC}" REALPATH)
get_filename_component(vork_emscripten_root "${vork_emcc_real}" DIRECTORY)
include("${vork_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake")

# emcc runs JavaScript tools of Debian's (acorn) under the node on PATH, which
# finds Debian's JavaScript packages only through NODE_PATH when it is not
# Debian's own node.
if(IS_DIRECTORY /usr/share/nodejs)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env "NODE_PATH=/usr/share/nodejs")
endif()
