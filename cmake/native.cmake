# The native Linux build: the packer, and the portable archive code's own tests.
add_executable(archive_writer_native_test tests/archive_writer_test.cpp tests/portable_files.cpp
               tests/archive_bytes.cpp tools/folder_check.cpp)
target_link_libraries(archive_writer_native_test PRIVATE archive_writer GTest::gtest_main)
updater_warnings(archive_writer_native_test)
gtest_discover_tests(archive_writer_native_test NO_PRETTY_VALUES PROPERTIES LABELS archive_writer_native_test)

# The packer's command line, run as a publisher runs it.
add_executable(updpack_cli_test tests/updpack_cli_test.cpp tests/portable_files.cpp)
target_link_libraries(updpack_cli_test PRIVATE GTest::gtest_main)
target_compile_definitions(updpack_cli_test PRIVATE "UPDPACK_EXE=\"$<TARGET_FILE:updpack>\"")
add_dependencies(updpack_cli_test updpack)
updater_warnings(updpack_cli_test)
gtest_discover_tests(updpack_cli_test NO_PRETTY_VALUES PROPERTIES LABELS updpack_cli_test)

# The archive fuzzer: libFuzzer with ASan and UBSan over the portable archive code. It needs
# clang and its sanitizer run-times, whatever compiler this build uses, so clang++ builds it
# directly. Where no working clang++ is found, the rest builds, and the fuzzer's tests fail
# saying why.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(UPDATER_FUZZ_CXX_DEFAULT "${CMAKE_CXX_COMPILER}")
else()
  find_program(UPDATER_FUZZ_CXX_DEFAULT NAMES clang++ clang++-14)
endif()
set(UPDATER_FUZZ_CXX "${UPDATER_FUZZ_CXX_DEFAULT}" CACHE FILEPATH "clang++ for the archive fuzzer")
set(UPDATER_FUZZ_FLAGS -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined -Wall -Wextra)
if(UPDATER_WERROR)
  list(APPEND UPDATER_FUZZ_FLAGS -Werror)
endif()

# A clang without libFuzzer's run-time cannot link the target. Probed at each configure, so
# that installing the run-time later is noticed.
set(fuzz_works OFF)
if(UPDATER_FUZZ_CXX)
  set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/fuzz_probe)
  file(WRITE ${probe_dir}/probe.cpp
       "#include <stddef.h>\n#include <stdint.h>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${UPDATER_FUZZ_CXX} ${UPDATER_FUZZ_FLAGS} ${probe_dir}/probe.cpp
                          -o ${probe_dir}/probe
                  RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(fuzz_works ON)
  endif()
endif()

if(fuzz_works)
  set(fuzz_dir ${CMAKE_SOURCE_DIR}/tests/fuzz)
  # In its own folder: the phony target archive_fuzz holds the name at the top.
  set(fuzzer ${CMAKE_BINARY_DIR}/fuzz/archive_fuzz)
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${UPDATER_FUZZ_CXX} ${UPDATER_FUZZ_FLAGS} -I${CMAKE_SOURCE_DIR}
            ${fuzz_dir}/archive_fuzz.cpp ${CMAKE_SOURCE_DIR}/source/archive_format.cpp -o ${fuzzer}
    DEPENDS ${fuzz_dir}/archive_fuzz.cpp ${CMAKE_SOURCE_DIR}/source/archive_format.cpp
            ${CMAKE_SOURCE_DIR}/source/archive_format.h
    COMMENT "Building the archive fuzzer with ${UPDATER_FUZZ_CXX}"
    VERBATIM)
  add_custom_target(archive_fuzz ALL DEPENDS ${fuzzer})

  set(fuzz_args -DFUZZER=${fuzzer} -DSEEDS=${fuzz_dir}/seeds -DREGRESSIONS=${fuzz_dir}/regressions)
  # Every seed and kept regression input, once: a few seconds at most.
  set(replay_command ${CMAKE_COMMAND} ${fuzz_args} -DMODE=replay -P ${fuzz_dir}/run_fuzz.cmake)
  # A minute of fuzzing.
  set(run_command ${CMAKE_COMMAND} ${fuzz_args} -DMODE=fuzz -DSECONDS=60
                  -DWORK=${CMAKE_BINARY_DIR}/fuzz/work -P ${fuzz_dir}/run_fuzz.cmake)
else()
  set(not_built "archive_fuzz: no clang++ with libFuzzer and the sanitizers, so not built")
  message(STATUS "${not_built}")
  set(replay_command sh -c "echo '${not_built}' && false")
  set(run_command ${replay_command})
endif()
add_test(NAME archive_fuzz_replay COMMAND ${replay_command})
add_test(NAME archive_fuzz_run COMMAND ${run_command})
# `ctest -L fuzz` runs the minute of fuzzing alone, `ctest -LE fuzz` leaves both out.
set_tests_properties(archive_fuzz_replay PROPERTIES LABELS fuzz_replay)
set_tests_properties(archive_fuzz_run PROPERTIES LABELS fuzz TIMEOUT 200)
