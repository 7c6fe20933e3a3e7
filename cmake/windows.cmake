# The 32-bit Windows build: the updater, its tests and benchmarks, all run under Wine.
enable_language(RC)


set(WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine-env.sh ${WINE_ROOT})
# A 64-bit prefix, for what runs the packer.
set(WINE64_ROOT ${CMAKE_BINARY_DIR}/wine64)
set(WINE64_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine-env.sh --win64 ${WINE64_ROOT})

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

# Hashes each source while it is copied: XXH3 with SSE2 (xxHash's header, as the packer has it).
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
set(UPDPACK_EXE ${CMAKE_BINARY_DIR}/staged/updpack.exe)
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
    # One removed after this configure brings this message again, at the next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${${variable}})
  endforeach()
  set(sign_options CERT "${SIGN_CERT}" KEY "${SIGN_KEY}" PKCS12 "${SIGN_PKCS12}" TIMESTAMP_URL "${SIGN_TIMESTAMP_URL}")
  updater_sign(LumivaneUpdate ${sign_options})
  sign_command(${UPDPACK_EXE} sign_packer ${sign_options})
endif()

# The packer, for x86-64: this source folder built again in a folder of its own, with the
# x86-64 toolchain and the packer alone, each time this build runs; its exe is copied beside
# the updater and signed there, whenever it was linked anew. A failed build of it leaves no
# updpack.exe of an earlier one.
include(ExternalProject)
set(packer_build ${CMAKE_BINARY_DIR}/updpack-x86_64)
ExternalProject_Add(updpack_x86_64
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  PREFIX ${packer_build}
  BINARY_DIR ${packer_build}/build
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-x86_64.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DUPDATER_WERROR=${UPDATER_WERROR}
             -DUPDATER_PACKER_ONLY=ON
  BUILD_COMMAND sh -c "\"$0\" --build \"$1\" --target updpack || (rm -f \"$2\" && exit 1)"
                ${CMAKE_COMMAND} <BINARY_DIR> ${UPDPACK_EXE}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${packer_build}/build/updpack.exe
  INSTALL_COMMAND "")
add_custom_command(OUTPUT ${UPDPACK_EXE}
                   COMMAND ${CMAKE_COMMAND} -E copy ${packer_build}/build/updpack.exe ${UPDPACK_EXE}
                   ${sign_packer}
                   DEPENDS ${packer_build}/build/updpack.exe ${sign_packer_INPUTS}
                   COMMENT "The packer, x86-64: ${UPDPACK_EXE}"
                   VERBATIM)
add_custom_target(updpack ALL DEPENDS ${UPDPACK_EXE})

# updater_test(NAME SOURCES... [PREFIX prefix] [WINE64] [PROPERTIES ctest properties...]): a
# GoogleTest suite whose tests carry the label NAME (tools/test.sh reports by label); the
# prefix sets apart the test names of a second suite built from the same sources. WINE64
# runs it in the 64-bit prefix.
function(updater_test name)
  cmake_parse_arguments(PARSE_ARGV 1 TEST "WINE64" "PREFIX" "PROPERTIES")
  add_executable(${name} ${TEST_UNPARSED_ARGUMENTS})
  if(TEST_WINE64)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${WINE64_EMULATOR}")
  endif()
  target_link_libraries(${name} PRIVATE updater_core archive_writer GTest::gtest_main)
  updater_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_PREFIX "${TEST_PREFIX}"
                       PROPERTIES TIMEOUT 120 LABELS ${name} ${TEST_PROPERTIES})
endfunction()

add_subdirectory(tests)
add_subdirectory(bench)

# The shipped exes are made (and signed) in staged/, where the tests and the benchmarks
# take them; only a build that made them all puts them in the build folder, last, for a
# pipeline to take. Each build first removes them there, before anything else runs, so that
# a build that fails leaves none: not the last build's, nor one of several.
set_target_properties(LumivaneUpdate PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/staged)
list(TRANSFORM SHIPPED_EXES PREPEND ${CMAKE_BINARY_DIR}/ OUTPUT_VARIABLE shipped_paths)
add_custom_target(clear_shipped_exes COMMAND ${CMAKE_COMMAND} -E rm -f ${shipped_paths} VERBATIM)
add_custom_target(shipped_exes ALL
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:LumivaneUpdate> ${UPDPACK_EXE} ${CMAKE_BINARY_DIR}
  COMMENT "Shipped exes in ${CMAKE_BINARY_DIR}: ${SHIPPED_EXES}"
  VERBATIM)
add_dependencies(shipped_exes LumivaneUpdate updpack)
foreach(folder ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  list(REMOVE_ITEM targets clear_shipped_exes shipped_exes)
  foreach(target IN LISTS targets)
    add_dependencies(${target} clear_shipped_exes)
  endforeach()
endforeach()
