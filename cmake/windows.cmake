# The 32-bit Windows build: the updater, its tests and benchmarks, all run under Wine.
enable_language(RC)


set(WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine-env.sh ${WINE_ROOT})

include(cmake/release_pins.cmake)
set(UPDATE_RELEASE_DIR "" CACHE PATH
    "Folder of the release's files (absolute, or from the source folder): the updater then installs their bytes or nothing")

# Hashes each source while it is copied: XXH3 with SSE2, from Debian's xxHash header (used
# header-only). The cross compiler must not search /usr/include, so it gets the one header.
find_file(XXHASH_HEADER xxhash.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
configure_file(${XXHASH_HEADER} ${CMAKE_BINARY_DIR}/xxhash/xxhash.h COPYONLY)
add_library(release_pin STATIC source/release_pin.cpp)
target_include_directories(release_pin PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${CMAKE_BINARY_DIR}/xxhash)
target_compile_options(release_pin PRIVATE -msse2 -mstackrealign)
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
  updater_warnings(${name})
  updater_release_pins(${name} "${releaseDir}")
  # windres records no dependencies: rebuild the resources when the header or the manifest changes.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/res/updater.rc TARGET_DIRECTORY ${name} PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/res/resource.h;${CMAKE_SOURCE_DIR}/res/updater.manifest")
endfunction()

# The updater itself.
updater_exe(LumivaneUpdate "${UPDATE_RELEASE_DIR}")

# updater_test(NAME SOURCES... [PROPERTIES ctest properties...]): a GoogleTest suite whose
# tests carry the label NAME (tools/test.sh reports by label).
function(updater_test name)
  cmake_parse_arguments(PARSE_ARGV 1 TEST "" "" "PROPERTIES")
  add_executable(${name} ${TEST_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE updater_core archive_writer GTest::gtest_main)
  updater_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 120 LABELS ${name} ${TEST_PROPERTIES})
endfunction()

add_subdirectory(tests)
add_subdirectory(bench)
