# Runs one harness for SECONDS on a scratch copy of its seed corpus, so the
# committed corpus never grows from a test run. A crash, a leak or a hang
# leaves its input under WORK/ and fails the test.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB seeds ${CORPUS}/*)
file(COPY ${seeds} DESTINATION ${WORK}/corpus)
execute_process(
  COMMAND ${HARNESS} ${WORK}/corpus -max_total_time=${SECONDS} -timeout=25 -rss_limit_mb=4096
          -print_final_stats=1 -artifact_prefix=${WORK}/
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HARNESS} failed (${rc}); reproducer under ${WORK}/")
endif()
