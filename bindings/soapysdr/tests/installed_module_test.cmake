# `cmake --install` into PREFIX, then `SoapySDRUtil --probe=driver=kvqusb`
# with SOAPY_SDR_PLUGIN_PATH at the installed module directory must list the
# simulated card (KVQUSB_SIMULATE comes from the test's environment).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result})")
endif()
file(GLOB module ${PREFIX}/${MODULE_DIR}/libkvqusbSupport.so)
if(NOT module)
  message(FATAL_ERROR "no module in ${PREFIX}/${MODULE_DIR}")
endif()
set(ENV{SOAPY_SDR_PLUGIN_PATH} ${PREFIX}/${MODULE_DIR})
execute_process(COMMAND SoapySDRUtil --probe=driver=kvqusb
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
message("${out}")
if(NOT result EQUAL 0 OR NOT out MATCHES "hardware=KVQ USB V1.x" OR NOT out MATCHES "serial=77")
  message(FATAL_ERROR "the installed module did not list the card (${result}): ${err}")
endif()
