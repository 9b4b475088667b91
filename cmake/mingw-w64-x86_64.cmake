# Cross-compiling for 64-bit Windows with Debian's mingw-w64
# (cmake/mingw-w64-common.cmake). Wine runs the tests with wine64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(POSTCULL_MINGW_PREFIX x86_64-w64-mingw32)
set(POSTCULL_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
