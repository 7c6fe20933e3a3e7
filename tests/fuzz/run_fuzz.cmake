# Runs a fuzzer for ctest, in one of two modes:
#   MODE=replay  every file of SEEDS and REGRESSIONS, once each
#   MODE=fuzz    fuzzing for SECONDS from a fresh copy of both folders under WORK, so that
#                the repository is never written; what libFuzzer finds stays under WORK
# Fails when the fuzzer reports a crash, a leak, a timeout or a failed check.
foreach(variable FUZZER MODE SEEDS REGRESSIONS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_fuzz.cmake: ${variable} is not set")
  endif()
endforeach()

file(GLOB inputs LIST_DIRECTORIES false "${SEEDS}/*" "${REGRESSIONS}/*")
if(NOT inputs)
  message(FATAL_ERROR "no inputs in ${SEEDS} or ${REGRESSIONS}")
endif()

if(MODE STREQUAL "replay")
  list(LENGTH inputs count)
  message(STATUS "replaying ${count} inputs")
  execute_process(COMMAND "${FUZZER}" ${inputs} RESULT_VARIABLE result)
elseif(MODE STREQUAL "fuzz")
  if(NOT DEFINED WORK OR NOT DEFINED SECONDS)
    message(FATAL_ERROR "run_fuzz.cmake: fuzz mode needs WORK and SECONDS")
  endif()
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
  file(COPY ${inputs} DESTINATION "${WORK}/corpus")
  execute_process(
    COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
            -max_len=4096 -print_final_stats=1 "-artifact_prefix=${WORK}/artifacts/"
            "${WORK}/corpus"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(STATUS "the failing input is kept in ${WORK}/artifacts/")
  endif()
else()
  message(FATAL_ERROR "run_fuzz.cmake: unknown MODE ${MODE}")
endif()

if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result})")
endif()
