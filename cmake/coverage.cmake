# Targets of the coverage preset (LANRISE_COVERAGE): coverage-reset drops the
# counts of earlier runs, coverage-report turns the counts of the tests run
# since into an HTML report of the lines and branches of Core/ and User/.
find_program(LANRISE_GCOVR gcovr)
if(NOT LANRISE_GCOVR)
  message(FATAL_ERROR "LANRISE_COVERAGE needs gcovr (Debian package gcovr)")
endif()

set(LANRISE_COVERAGE_DIR ${CMAKE_BINARY_DIR}/coverage)
add_custom_target(coverage-reset
  COMMAND find ${CMAKE_BINARY_DIR} -name "*.gcda" -delete
  COMMENT "Dropping the coverage counts of earlier runs")
# Branches that the compiler adds for exceptions and those gcov marks
# unreachable are left out: neither is a decision in the source.
add_custom_target(coverage-report
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${LANRISE_COVERAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LANRISE_COVERAGE_DIR}
  COMMAND ${LANRISE_GCOVR} --root ${CMAKE_SOURCE_DIR} --object-directory ${CMAKE_BINARY_DIR}
          --filter "(Core|User)/" --exclude-directories ".*/CMakeFiles/[0-9.]+/"
          --exclude-unreachable-branches --exclude-throw-branches
          --html-details ${LANRISE_COVERAGE_DIR}/index.html --html-title "Lanrise firmware coverage"
          --json-summary-pretty --json-summary ${LANRISE_COVERAGE_DIR}/summary.json
          --print-summary
  COMMAND ${CMAKE_COMMAND} -E echo "coverage report: ${LANRISE_COVERAGE_DIR}/index.html"
  # gcovr reads a relative filter from its working directory.
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  VERBATIM)
