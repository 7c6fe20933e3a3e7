# The delta's libraries, compiled from Debian's sources (tools/install-deps.sh unpacks them
# into /usr/local/src/lumivane) with whichever toolchain this build uses, so that every
# build, Linux or Windows, runs the same code:
#   zstd_decompress  zstd's decoder alone (no legacy formats), for the updater: built for any
#                    processor, with no instruction set beyond the target's own
#   zstd             the rest of libzstd (the encoder, multi-threaded), for the packer
#   divsufsort       libdivsufsort's suffix sort, 32-bit indexes
#   divsufsort64     the same with 64-bit indexes, where pointers are 64-bit
# zstd is dual-licensed BSD or GPLv2: taken under its BSD licence. libdivsufsort is MIT.
# zstd's dictionary builder is left out: it carries its own copy of libdivsufsort, whose
# divsufsort() would clash with the real one.
set(DELTA_LIBRARIES_SOURCE_ROOT /usr/local/src/lumivane)
set(ZSTD_SOURCE_DIR ${DELTA_LIBRARIES_SOURCE_ROOT}/libzstd/lib)
set(DIVSUFSORT_SOURCE_DIR ${DELTA_LIBRARIES_SOURCE_ROOT}/libdivsufsort)
foreach(file ${ZSTD_SOURCE_DIR}/zstd.h ${DIVSUFSORT_SOURCE_DIR}/lib/divsufsort.c)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing (Debian's sources of libzstd and libdivsufsort): tools/install-deps.sh")
  endif()
endforeach()

# No assembly (the x86-64 Huffman decoder is written for ELF), no tracing hooks (weak
# symbols on ELF alone), and zstd's own XXH64 under its own names, apart from xxHash's.
# The sources and these definitions serve the fuzzers too (cmake/native.cmake).
set(ZSTD_DEFINITIONS ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM ZSTD_TRACE=0 XXH_NAMESPACE=ZSTD_)
set(ZSTD_DECOMPRESS_SOURCES
  ${ZSTD_SOURCE_DIR}/common/debug.c ${ZSTD_SOURCE_DIR}/common/entropy_common.c
  ${ZSTD_SOURCE_DIR}/common/error_private.c ${ZSTD_SOURCE_DIR}/common/fse_decompress.c
  ${ZSTD_SOURCE_DIR}/common/xxhash.c ${ZSTD_SOURCE_DIR}/common/zstd_common.c
  ${ZSTD_SOURCE_DIR}/decompress/huf_decompress.c ${ZSTD_SOURCE_DIR}/decompress/zstd_ddict.c
  ${ZSTD_SOURCE_DIR}/decompress/zstd_decompress.c ${ZSTD_SOURCE_DIR}/decompress/zstd_decompress_block.c)

add_library(zstd_decompress STATIC ${ZSTD_DECOMPRESS_SOURCES})
target_include_directories(zstd_decompress SYSTEM PUBLIC ${ZSTD_SOURCE_DIR})
target_compile_definitions(zstd_decompress PRIVATE ${ZSTD_DEFINITIONS})

set(ZSTD_COMPRESS_SOURCES
  ${ZSTD_SOURCE_DIR}/common/pool.c ${ZSTD_SOURCE_DIR}/common/threading.c
  ${ZSTD_SOURCE_DIR}/compress/fse_compress.c ${ZSTD_SOURCE_DIR}/compress/hist.c
  ${ZSTD_SOURCE_DIR}/compress/huf_compress.c ${ZSTD_SOURCE_DIR}/compress/zstd_compress.c
  ${ZSTD_SOURCE_DIR}/compress/zstd_compress_literals.c ${ZSTD_SOURCE_DIR}/compress/zstd_compress_sequences.c
  ${ZSTD_SOURCE_DIR}/compress/zstd_compress_superblock.c ${ZSTD_SOURCE_DIR}/compress/zstd_double_fast.c
  ${ZSTD_SOURCE_DIR}/compress/zstd_fast.c ${ZSTD_SOURCE_DIR}/compress/zstd_lazy.c
  ${ZSTD_SOURCE_DIR}/compress/zstd_ldm.c ${ZSTD_SOURCE_DIR}/compress/zstd_opt.c
  ${ZSTD_SOURCE_DIR}/compress/zstdmt_compress.c)

find_package(Threads REQUIRED)
add_library(zstd STATIC ${ZSTD_COMPRESS_SOURCES})
target_compile_definitions(zstd PRIVATE ${ZSTD_DEFINITIONS} ZSTD_MULTITHREAD)
target_link_libraries(zstd PUBLIC zstd_decompress PRIVATE Threads::Threads)

# libdivsufsort's headers, made from its own templates as its CMake build would make them
# for this compiler (C99: <inttypes.h> is there); config.h stays private to the library.
function(divsufsort_headers include_dir config_dir)
  file(STRINGS ${DIVSUFSORT_SOURCE_DIR}/VERSION PROJECT_VERSION_FULL LIMIT_COUNT 1)
  set(INCFILE "#include <inttypes.h>")
  set(DIVSUFSORT_IMPORT "")
  set(DIVSUFSORT_EXPORT "")
  set(SAUCHAR_TYPE uint8_t)
  set(SAINT32_TYPE int32_t)
  set(SAINT_PRId PRId32)
  set(INLINE inline)
  foreach(header INTTYPES_H STDDEF_H STDINT_H STDLIB_H STRING_H)
    set(HAVE_${header} 1)
  endforeach()
  configure_file(${DIVSUFSORT_SOURCE_DIR}/include/config.h.cmake ${config_dir}/config.h)
  foreach(bits "" 64)
    set(W64BIT ${bits})
    if(bits)
      set(SAINDEX_TYPE int64_t)
      set(SAINDEX_PRId PRId64)
    else()
      set(SAINDEX_TYPE int32_t)
      set(SAINDEX_PRId PRId32)
    endif()
    configure_file(${DIVSUFSORT_SOURCE_DIR}/include/divsufsort.h.cmake ${include_dir}/divsufsort${bits}.h @ONLY)
  endforeach()
endfunction()
set(divsufsort_include ${CMAKE_BINARY_DIR}/divsufsort/include)
set(divsufsort_config ${CMAKE_BINARY_DIR}/divsufsort/config)
divsufsort_headers(${divsufsort_include} ${divsufsort_config})

set(divsufsort_variants divsufsort)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND divsufsort_variants divsufsort64)
endif()
foreach(variant IN LISTS divsufsort_variants)
  add_library(${variant} STATIC ${DIVSUFSORT_SOURCE_DIR}/lib/divsufsort.c ${DIVSUFSORT_SOURCE_DIR}/lib/sssort.c
              ${DIVSUFSORT_SOURCE_DIR}/lib/trsort.c ${DIVSUFSORT_SOURCE_DIR}/lib/utils.c)
  target_include_directories(${variant} SYSTEM PUBLIC ${divsufsort_include})
  target_include_directories(${variant} PRIVATE ${divsufsort_config} ${DIVSUFSORT_SOURCE_DIR}/include)
  target_compile_definitions(${variant} PRIVATE HAVE_CONFIG_H=1)
endforeach()
if(TARGET divsufsort64)
  target_compile_definitions(divsufsort64 PRIVATE BUILD_DIVSUFSORT64)
endif()
