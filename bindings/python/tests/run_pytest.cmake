# Runs the Python suite for CTest: pytest's whole output goes to the test's
# output and to LOG, whose last line is pytest's summary.
execute_process(
  COMMAND ${PYTHON} -m pytest -p no:cacheprovider -q -ra ${TESTS}
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
file(WRITE ${LOG} "${output}")
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pytest failed (${result})")
endif()
