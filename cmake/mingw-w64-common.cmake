# What the mingw-w64 toolchain files share: Debian's cross compiler for
# POSTCULL_MINGW_PREFIX (the posix thread model: GoogleTest needs
# std::thread), the C and C++ runtimes linked statically, so that one .exe is
# all a sysop copies, and tests and test discovery run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_CXX_COMPILER NAMES ${POSTCULL_MINGW_PREFIX}-g++-posix ${POSTCULL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${POSTCULL_MINGW_PREFIX}-gcc-posix ${POSTCULL_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${POSTCULL_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${POSTCULL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine's loader of the programs' own width (POSTCULL_WINE_NAMES): with
# wine32 installed, a loader of the other width starts a program as another
# process behind a start.exe, which a signal sent to the test's child misses.
find_program(POSTCULL_WINE NAMES ${POSTCULL_WINE_NAMES} PATHS /usr/lib/wine)
if(POSTCULL_WINE)
  # Wine's own diagnostics (fixme and err lines) stay out of the tests' output.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${POSTCULL_WINE})
endif()
