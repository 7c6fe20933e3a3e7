# What both MinGW-w64 toolchains share: the toolchain file names MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, then includes this. Debian's -posix variants of the compilers
# (std::mutex and std::thread, which GoogleTest needs). Binaries run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Sources are UTF-8; every text in the binaries is code page 932, for the ANSI calls.
set(CMAKE_C_FLAGS_INIT "-finput-charset=UTF-8 -fexec-charset=CP932")
set(CMAKE_CXX_FLAGS_INIT "-finput-charset=UTF-8 -fexec-charset=CP932")
# Every exe stands alone: no DLL beside Windows' own (libgcc, libstdc++, winpthread linked in).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
