# The installed tool runs from any prefix: installs the build into a scratch
# prefix, moves the whole tree elsewhere, and runs the tool from there (it
# must find the library relative to itself); the man page is in place.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P installed_tool_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/first
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(RENAME ${WORK_DIR}/first ${WORK_DIR}/moved)
set(tool ${WORK_DIR}/moved/bin/kvqusb)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=KVQUSB_SIMULATE
                        KVQUSB_MARKER_DIR=${WORK_DIR} ${tool} --simulate=gen=1,serial=7 info
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "Serial number: +7 ")
  message(FATAL_ERROR "the moved tool did not run: ${result}\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${tool} --version
                OUTPUT_VARIABLE version)
if(NOT version MATCHES "library [0-9.]+ \\(${WORK_DIR}/moved/")
  message(FATAL_ERROR "the moved tool loaded another library:\n${version}")
endif()
set(man ${WORK_DIR}/moved/share/man/man1/kvqusb.1)
if(NOT EXISTS ${man})
  message(FATAL_ERROR "no man page at ${man}")
endif()
file(READ ${man} page)
if(NOT page MATCHES "\\.TH KVQUSB \"1\"" OR NOT page MATCHES "record")
  message(FATAL_ERROR "the man page is not the tool's:\n${page}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
