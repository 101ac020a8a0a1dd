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
# A page for the tool and one for each command, each with the sections
# every command shares, and nothing of the build tree.
foreach(page kvqusb kvqusb-info kvqusb-params kvqusb-record kvqusb-scope kvqusb-eeprom
             kvqusb-serial kvqusb-port kvqusb-reg kvqusb-errors)
  set(man ${WORK_DIR}/moved/share/man/man1/${page}.1)
  if(NOT EXISTS ${man})
    message(FATAL_ERROR "no man page at ${man}")
  endif()
  file(READ ${man} text)
  string(TOUPPER ${page} title)
  foreach(expected "\\.TH ${title} \"1\"" "EXIT STATUS" "ENVIRONMENT" "KVQUSB_SIMULATE"
                   "KVQUSB_MARKER_DIR" "KVQUSB_LIBRARY" "FILES" "SEE ALSO")
    if(NOT text MATCHES "${expected}")
      message(FATAL_ERROR "${page}.1 lacks ${expected}:\n${text}")
    endif()
  endforeach()
  foreach(tree "${BUILD_DIR}" "${CMAKE_CURRENT_LIST_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${page}.1 names the build tree (${tree})")
    endif()
  endforeach()
endforeach()
file(READ ${WORK_DIR}/moved/share/man/man1/kvqusb-record.1 record)
if(NOT record MATCHES "EXAMPLES" OR NOT record MATCHES "pretrigger")
  message(FATAL_ERROR "kvqusb-record.1 lacks its options or examples:\n${record}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
