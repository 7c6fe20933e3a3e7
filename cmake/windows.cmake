# The 32-bit Windows build: the updater, its tests and benchmarks, all run under Wine.
enable_language(RC)


set(WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine-env.sh ${WINE_ROOT})

add_library(updater_core STATIC
  source/source_stream.cpp
  app/profile.cpp
  app/startup.cpp
  apply/apply_update.cpp
  ui/update_dialog.cpp)
target_include_directories(updater_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(updater_core PUBLIC archive_format)
updater_warnings(updater_core)

# The updater itself.
add_executable(LumivaneUpdate WIN32 app/main.cpp res/updater.rc)
target_link_libraries(LumivaneUpdate PRIVATE updater_core)
updater_warnings(LumivaneUpdate)
# windres records no dependencies: rebuild the resources when the header or the manifest changes.
set_source_files_properties(res/updater.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/res/resource.h;${CMAKE_SOURCE_DIR}/res/updater.manifest")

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
