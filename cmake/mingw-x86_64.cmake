# Cross toolchain: Debian's MinGW-w64 compilers for 64-bit Windows (the packer, which may
# index a base of several GiB).
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
