# The 32-bit Windows build: the updater, its tests and benchmarks, all run under Wine.
enable_language(RC)


set(WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine-env.sh ${WINE_ROOT})

include(cmake/release_pins.cmake)
set(UPDATE_RELEASE_DIR "" CACHE PATH
    "Folder of the release's files (absolute, or from the source folder): the updater then installs their bytes or nothing")
option(UPDATE_RELEASE_REQUIRED "Refuse to configure an updater that is not pinned (the pinned preset)" OFF)
if(UPDATE_RELEASE_REQUIRED AND NOT UPDATE_RELEASE_DIR)
  read_update_file_names(${CMAKE_SOURCE_DIR}/shared/update_files.h names)
  list(JOIN names ", " names)
  message(FATAL_ERROR "UPDATE_RELEASE_DIR is not set: this build pins the updater to the release's files,"
          " so it needs -DUPDATE_RELEASE_DIR=FOLDER, the folder that holds ${names}")
endif()

# The release pins' BLAKE3: the official C implementation from Debian's sources of the
# Rust crate (librust-blake3-dev), compiled from where the package keeps it. Each SIMD build
# in a file of its own, compiled for its instructions; the library's dispatch picks one by
# what the processor and the system allow. No AVX-512: no processor it could be tried on.
file(GLOB BLAKE3_SOURCE_DIR LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3's C sources (Debian package librust-blake3-dev) are missing: tools/install-deps.sh")
endif()
add_library(blake3 STATIC ${BLAKE3_SOURCE_DIR}/blake3.c ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
            ${BLAKE3_SOURCE_DIR}/blake3_portable.c ${BLAKE3_SOURCE_DIR}/blake3_sse2.c
            ${BLAKE3_SOURCE_DIR}/blake3_sse41.c ${BLAKE3_SOURCE_DIR}/blake3_avx2.c)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_compile_definitions(blake3 PUBLIC BLAKE3_NO_AVX512)
# The threads that hash start with the stack Windows gives them, 4-byte aligned.
target_compile_options(blake3 PRIVATE -mstackrealign)
set_source_files_properties(${BLAKE3_SOURCE_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
set_source_files_properties(${BLAKE3_SOURCE_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
set_source_files_properties(${BLAKE3_SOURCE_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
# Built for any processor, as the library's own dispatch is: a pinned updater given no delta
# runs on one without SSE2.
add_library(pin_digest STATIC source/pin_digest.cpp)
target_include_directories(pin_digest PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pin_digest PUBLIC blake3)
target_compile_options(pin_digest PRIVATE -mstackrealign)
updater_warnings(pin_digest)

# Hashes each source while it is copied: XXH3 with SSE2, from Debian's xxHash header (used
# header-only). The cross compiler must not search /usr/include, so it gets the one header.
find_file(XXHASH_HEADER xxhash.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
configure_file(${XXHASH_HEADER} ${CMAKE_BINARY_DIR}/xxhash/xxhash.h COPYONLY)
# The delta decoder and zstd's with SSE2 too: they run only when a delta is applied, and
# such an updater hashes with SSE2 anyway.
set_source_files_properties(source/delta_decoder.cpp TARGET_DIRECTORY archive_format
                            PROPERTIES COMPILE_OPTIONS "-msse2;-mstackrealign")
target_compile_options(zstd_decompress PRIVATE -msse2 -mstackrealign)
add_library(release_pin STATIC source/release_pin.cpp source/release_hash_avx2.cpp)
target_include_directories(release_pin PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${CMAKE_BINARY_DIR}/xxhash)
target_link_libraries(release_pin PUBLIC pin_digest)
target_compile_options(release_pin PRIVATE -msse2 -mstackrealign)
# On a processor that has it, the same hash with AVX2, about twice as fast: only this file
# is built for it, and it runs only where the system says AVX2 is there.
set_source_files_properties(source/release_hash_avx2.cpp TARGET_DIRECTORY release_pin
                            PROPERTIES COMPILE_OPTIONS "-mavx2")
updater_warnings(release_pin)
target_include_directories(archive_writer PRIVATE ${CMAKE_BINARY_DIR}/xxhash)

# The empty pin table of an unpinned updater, for whatever links the updater's code. An exe
# with a table of its own (updater_exe) has it among its objects, and the linker takes a
# library's member only for a symbol still missing: so the empty table serves the tests
# and the bench, and never an exe.
add_library(unpinned_release STATIC)
target_link_libraries(unpinned_release PRIVATE release_pin)
updater_release_pins(unpinned_release "")

add_library(updater_core STATIC
  source/source_stream.cpp
  app/profile.cpp
  app/startup.cpp
  apply/apply_update.cpp
  apply/writeback.cpp
  apply/piece_output.cpp
  apply/pin_hashers.cpp
  apply/delta_output.cpp
  apply/segment_threads.cpp
  apply/handoff.cpp
  ui/update_dialog.cpp)
target_include_directories(updater_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(updater_core PUBLIC archive_format release_pin unpinned_release comctl32)
updater_warnings(updater_core)

# updater_exe(NAME RELEASE_DIR): the updater, pinned to the release's files in RELEASE_DIR,
# or unpinned when it is empty.
function(updater_exe name releaseDir)
  if(releaseDir)
    get_filename_component(releaseDir "${releaseDir}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  endif()
  add_executable(${name} WIN32 ${CMAKE_SOURCE_DIR}/app/main.cpp ${CMAKE_SOURCE_DIR}/res/updater.rc)
  target_link_libraries(${name} PRIVATE updater_core)
  shipped_exe(${name})
  updater_warnings(${name})
  updater_release_pins(${name} "${releaseDir}")
  # windres records no dependencies: rebuild the resources when a header or the manifest changes.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/res/updater.rc TARGET_DIRECTORY ${name} PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/res/resource.h;${CMAKE_SOURCE_DIR}/shared/release.h;${CMAKE_SOURCE_DIR}/res/updater.manifest")
endfunction()

# The updater itself.
updater_exe(LumivaneUpdate "${UPDATE_RELEASE_DIR}")

# The publisher's signature on the updater and the packer, made after each link.
include(cmake/sign.cmake)
set(SIGN_CERT "" CACHE FILEPATH
    "Code-signing certificate, PEM, followed by its intermediates: signs LumivaneUpdate.exe and updpack.exe")
set(SIGN_KEY "" CACHE FILEPATH
    "Private key of SIGN_CERT, PEM (a password is read from SIGN_PASSWORD when building)")
set(SIGN_PKCS12 "" CACHE FILEPATH
    "Instead of SIGN_CERT and SIGN_KEY: both in one PKCS#12 file (its password is read from SIGN_PASSWORD when building)")
set(SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server for the signature (needs the network)")
if(SIGN_PKCS12 AND (SIGN_CERT OR SIGN_KEY))
  message(FATAL_ERROR "SIGN_PKCS12 holds the certificate and the key: give it alone, or SIGN_CERT with SIGN_KEY")
endif()
if(SIGN_CERT OR SIGN_KEY OR SIGN_PKCS12)
  if(SIGN_PKCS12)
    set(sign_files SIGN_PKCS12)
  else()
    set(sign_files SIGN_CERT SIGN_KEY)
  endif()
  foreach(variable IN LISTS sign_files)
    if(NOT ${variable})
      message(FATAL_ERROR "${variable} is not set: signing needs SIGN_CERT and SIGN_KEY, or SIGN_PKCS12")
    elseif(NOT EXISTS ${${variable}} OR IS_DIRECTORY ${${variable}})
      message(FATAL_ERROR "${variable} ${${variable}}: no such file")
    endif()
  endforeach()
  foreach(target LumivaneUpdate updpack)
    updater_sign(${target} CERT "${SIGN_CERT}" KEY "${SIGN_KEY}" PKCS12 "${SIGN_PKCS12}"
                 TIMESTAMP_URL "${SIGN_TIMESTAMP_URL}")
  endforeach()
endif()

# updater_test(NAME SOURCES... [PREFIX prefix] [PROPERTIES ctest properties...]): a
# GoogleTest suite whose tests carry the label NAME (tools/test.sh reports by label); the
# prefix sets apart the test names of a second suite built from the same sources.
function(updater_test name)
  cmake_parse_arguments(PARSE_ARGV 1 TEST "" "PREFIX" "PROPERTIES")
  add_executable(${name} ${TEST_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE updater_core archive_writer GTest::gtest_main)
  updater_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_PREFIX "${TEST_PREFIX}"
                       PROPERTIES TIMEOUT 120 LABELS ${name} ${TEST_PROPERTIES})
endfunction()

add_subdirectory(tests)
add_subdirectory(bench)
