# Cross toolchain: Debian's MinGW-w64 compilers for 32-bit Windows (the updater and its tests).
set(MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
