# The native Linux build: the packer, and the portable archive code's own tests.
add_executable(archive_writer_native_test tests/archive_writer_test.cpp tests/portable_files.cpp
               tests/archive_bytes.cpp tests/delta_bytes.cpp tests/delta_entry.cpp packer/folder_check.cpp)
target_link_libraries(archive_writer_native_test PRIVATE archive_writer GTest::gtest_main)
updater_warnings(archive_writer_native_test)
gtest_discover_tests(archive_writer_native_test NO_PRETTY_VALUES PROPERTIES LABELS archive_writer_native_test)

# The choice of a file's source, as on Windows.
add_executable(source_choice_native_test tests/source_choice_test.cpp)
target_link_libraries(source_choice_native_test PRIVATE archive_format GTest::gtest_main)
updater_warnings(source_choice_native_test)
gtest_discover_tests(source_choice_native_test NO_PRETTY_VALUES PROPERTIES LABELS source_choice_native_test)

# The delta's libraries as built here, with 64-bit suffix indexes too.
add_executable(delta_libraries_native_test tests/delta_libraries_test.cpp)
target_link_libraries(delta_libraries_native_test PRIVATE archive_writer GTest::gtest_main)
updater_warnings(delta_libraries_native_test)
gtest_discover_tests(delta_libraries_native_test NO_PRETTY_VALUES PROPERTIES LABELS delta_libraries_native_test)

# The delta decoder, over hand-made bodies and over the packer's own.
add_executable(delta_decoder_native_test tests/delta_decoder_test.cpp tests/delta_bytes.cpp)
target_link_libraries(delta_decoder_native_test PRIVATE archive_writer GTest::gtest_main)
updater_warnings(delta_decoder_native_test)
gtest_discover_tests(delta_decoder_native_test NO_PRETTY_VALUES PROPERTIES LABELS delta_decoder_native_test)

# The packer's delta encoder, its bodies decoded by the updater's decoder and the zstd program.
add_executable(delta_encoder_native_test tests/delta_encoder_test.cpp tests/delta_bytes.cpp tests/edit_cases.cpp
               tests/portable_files.cpp)
target_link_libraries(delta_encoder_native_test PRIVATE archive_writer GTest::gtest_main)
updater_warnings(delta_encoder_native_test)
gtest_discover_tests(delta_encoder_native_test NO_PRETTY_VALUES PROPERTIES LABELS delta_encoder_native_test)

# The packer's deltas on the bench's data (bench/run.sh runs it).
add_executable(pack_bench bench/pack_bench.cpp)
target_link_libraries(pack_bench PRIVATE archive_writer)
updater_warnings(pack_bench)

# The delta encoder's size, time and memory on real pairs, beside the general patch tools.
add_executable(delta_size_bench bench/delta_size_bench.cpp)
target_link_libraries(delta_size_bench PRIVATE archive_writer)
updater_warnings(delta_size_bench)

# The packer's command line, run as a publisher runs it.
add_executable(updpack_cli_test tests/updpack_cli_test.cpp tests/portable_files.cpp tests/archive_bytes.cpp
               tests/delta_entry.cpp)
target_link_libraries(updpack_cli_test PRIVATE archive_writer GTest::gtest_main)
target_compile_definitions(updpack_cli_test PRIVATE "UPDPACK_EXE=\"$<TARGET_FILE:updpack>\"")
add_dependencies(updpack_cli_test updpack)
updater_warnings(updpack_cli_test)
gtest_discover_tests(updpack_cli_test NO_PRETTY_VALUES PROPERTIES LABELS updpack_cli_test)

# The packer, built again from a copy of the source folder at another path and at another
# time, comes out byte for byte the same.
add_test(NAME Reproducible/Packer
         COMMAND ${CMAKE_SOURCE_DIR}/tests/reproducible-build.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/reproducible -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
                 -DUPDATER_WERROR=${UPDATER_WERROR} -- updpack=$<TARGET_FILE:updpack>)
set_tests_properties(Reproducible/Packer PROPERTIES LABELS reproducible TIMEOUT 600)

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

# zstd for the fuzzers, with their sanitizers and coverage (the delta fuzzer makes frames
# too). It is C, and the fuzzers' flags are C++'s: the clang beside that clang++ compiles
# it apart.
if(fuzz_works)
  string(REGEX REPLACE "clang\\+\\+([^/]*)$" "clang\\1" fuzz_cc "${UPDATER_FUZZ_CXX}")
  list(TRANSFORM ZSTD_DEFINITIONS PREPEND -D OUTPUT_VARIABLE fuzz_zstd_flags)
  set(fuzz_zstd_objects)
  foreach(source IN LISTS ZSTD_DECOMPRESS_SOURCES ZSTD_COMPRESS_SOURCES)
    get_filename_component(object ${source} NAME_WE)
    set(object ${CMAKE_BINARY_DIR}/fuzz/zstd/${object}.o)
    add_custom_command(OUTPUT ${object}
                       COMMAND ${fuzz_cc} -c -g -O1 -fsanitize=fuzzer-no-link,address,undefined
                               -fno-sanitize-recover=undefined ${fuzz_zstd_flags} ${source} -o ${object}
                       DEPENDS ${source} VERBATIM)
    list(APPEND fuzz_zstd_objects ${object})
  endforeach()
  set(fuzz_zstd ${CMAKE_BINARY_DIR}/fuzz/zstd/libzstd.a)
  add_custom_command(OUTPUT ${fuzz_zstd}
                     COMMAND ${CMAKE_COMMAND} -E rm -f ${fuzz_zstd}
                     COMMAND ${CMAKE_AR} qc ${fuzz_zstd} ${fuzz_zstd_objects}
                     DEPENDS ${fuzz_zstd_objects}
                     COMMENT "zstd for the fuzzers, with ${fuzz_cc}" VERBATIM)
endif()

set(fuzz_dir ${CMAKE_SOURCE_DIR}/tests/fuzz)
# updater_fuzzer(NAME SEEDS REGRESSIONS SECONDS SOURCES...): the libFuzzer target
# tests/fuzz/NAME.cpp over the given portable sources and zstd, its seeds in tests/fuzz/SEEDS and its
# kept regressions in tests/fuzz/REGRESSIONS (may be absent), and two tests: NAME_replay (every seed and
# regression once, a few seconds at most) and NAME_run (SECONDS of fuzzing, label fuzz).
# The fuzzers' seconds together make the minute of fuzzing.
function(updater_fuzzer name seeds regressions seconds)
  set(sources ${fuzz_dir}/${name}.cpp)
  foreach(source IN LISTS ARGN)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/${source})
  endforeach()
  if(fuzz_works)
    # In its own folder: the phony target of the same name holds the name at the top.
    set(fuzzer ${CMAKE_BINARY_DIR}/fuzz/${name})
    add_custom_command(
      OUTPUT ${fuzzer}
      COMMAND ${UPDATER_FUZZ_CXX} ${UPDATER_FUZZ_FLAGS} -I${CMAKE_SOURCE_DIR} -isystem ${ZSTD_SOURCE_DIR}
              ${sources} ${fuzz_zstd} -o ${fuzzer}
      DEPENDS ${sources} ${fuzz_zstd} ${fuzz_dir}/fuzz_check.h ${CMAKE_SOURCE_DIR}/source/archive_format.h
              ${CMAKE_SOURCE_DIR}/source/delta_decoder.h
      COMMENT "Building the fuzzer ${name} with ${UPDATER_FUZZ_CXX}"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${fuzzer})
    set(fuzz_args -DFUZZER=${fuzzer} -DSEEDS=${fuzz_dir}/${seeds}
                  -DREGRESSIONS=${fuzz_dir}/${regressions})
    set(replay_command ${CMAKE_COMMAND} ${fuzz_args} -DMODE=replay -P ${fuzz_dir}/run_fuzz.cmake)
    set(run_command ${CMAKE_COMMAND} ${fuzz_args} -DMODE=fuzz -DSECONDS=${seconds}
                    -DWORK=${CMAKE_BINARY_DIR}/fuzz/${name}-work -P ${fuzz_dir}/run_fuzz.cmake)
  else()
    set(not_built "${name}: no clang++ with libFuzzer and the sanitizers, so not built")
    message(STATUS "${not_built}")
    set(replay_command sh -c "echo '${not_built}' && false")
    set(run_command ${replay_command})
  endif()
  add_test(NAME ${name}_replay COMMAND ${replay_command})
  add_test(NAME ${name}_run COMMAND ${run_command})
  # `ctest -L fuzz` runs the fuzzing alone, `ctest -LE fuzz` leaves all of it out.
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz_replay)
  set_tests_properties(${name}_run PROPERTIES LABELS fuzz TIMEOUT 200)
endfunction()

updater_fuzzer(archive_fuzz seeds regressions 30 source/archive_format.cpp)
updater_fuzzer(delta_fuzz delta-seeds delta-regressions 30 source/delta_decoder.cpp source/delta_format.cpp)
