# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model: GoogleTest needs std::thread). The programs link the C and C++
# runtimes statically, so that one .exe is all a sysop copies. Tests and
# test discovery run the Windows programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(POSTCULL_MINGW_PREFIX x86_64-w64-mingw32)

find_program(CMAKE_CXX_COMPILER NAMES ${POSTCULL_MINGW_PREFIX}-g++-posix ${POSTCULL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${POSTCULL_MINGW_PREFIX}-gcc-posix ${POSTCULL_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${POSTCULL_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${POSTCULL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(POSTCULL_WINE NAMES wine wine64)
if(POSTCULL_WINE)
  # Wine's own diagnostics (fixme and err lines) stay out of the tests' output.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${POSTCULL_WINE})
endif()
