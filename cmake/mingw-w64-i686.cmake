# Cross-compiling for 32-bit Windows with Debian's mingw-w64
# (cmake/mingw-w64-common.cmake). Wine runs the tests once wine32 (of the
# i386 architecture) is installed beside wine64, in a Wine prefix made with
# both: a prefix made by wine64 alone has no 32-bit system directory.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(POSTCULL_MINGW_PREFIX i686-w64-mingw32)
set(POSTCULL_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
