# Cross build for 32-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-i686,
# win32 thread flavour: nothing pulls in libwinpthread). Test programs run under
# Wine through CMAKE_CROSSCOMPILING_EMULATOR, so CTest sees every Wine test.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VORK_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Target triple of the cross tools")
find_program(VORK_MINGW_CC NAMES ${VORK_MINGW_PREFIX}-gcc-win32 ${VORK_MINGW_PREFIX}-gcc REQUIRED)
find_program(VORK_MINGW_CXX NAMES ${VORK_MINGW_PREFIX}-g++-win32 ${VORK_MINGW_PREFIX}-g++ REQUIRED)
set(CMAKE_C_COMPILER ${VORK_MINGW_CC})
set(CMAKE_CXX_COMPILER ${VORK_MINGW_CXX})
set(CMAKE_RC_COMPILER ${VORK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test program runs as `wine prog.exe`, in a Wine prefix of the build tree's
# own, quietly; see scripts/wine-run.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix"
    CACHE STRING "Runs a Win32 test program: wrapper script and its Wine prefix")
