# Installs the build tree BUILD_DIR into a scratch prefix under WORK_DIR and
# builds CONSUMER_DIR's client and EXAMPLES_DIR's record.cpp (the C++
# header's example) against it, through find_package(kvqusb) and through
# pkg-config. The clients must print what the library says; the examples must
# record one second of the simulated card's counter signal.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_client_output output)
  math(EXPR hex "${PACKED_VERSION}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" digits "${hex}")
  string(LENGTH "${digits}" length)
  while(length LESS 8)
    string(PREPEND digits "0")
    string(LENGTH "${digits}" length)
  endwhile()
  string(TOLOWER "Too big generated USB data stream!\nversion 0x${digits}\n" expected)
  string(TOLOWER "${output}" actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "client printed:\n${output}\nexpected:\n${expected}")
  endif()
endfunction()

# One second of a first-generation card at 100 kHz on the counter signal:
# 100000 samples, sample n being n mod 65536, little-endian.
function(expect_recording file)
  file(SIZE ${file} size)
  if(NOT size EQUAL 200000)
    message(FATAL_ERROR "${file} holds ${size} bytes, not 200000")
  endif()
  file(READ ${file} head LIMIT 8 HEX)
  file(READ ${file} tail OFFSET 199996 HEX)
  if(NOT head STREQUAL "0000010002000300" OR NOT tail STREQUAL "9e869f86")
    message(FATAL_ERROR "${file} is no counter from 0 to 99999: starts ${head}, ends ${tail}")
  endif()
endfunction()

function(run_example example file)
  run(${CMAKE_COMMAND} -E env KVQUSB_MARKER_DIR=${WORK_DIR}
      KVQUSB_SIMULATE=gen=1,pace=free,signal=counter ${example} ${file})
  expect_recording(${file})
endfunction()

# The clients load the library; their marker stays in the scratch directory.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/kvqusb.h include/kvqusb.hpp include/kvqusb_profile.hpp include/kvqusb_calibration.hpp ${LIBDIR}/libkvqusb.so.1 ${LIBDIR}/libkvqusb.so
             ${LIBDIR}/pkgconfig/kvqusb.pc ${LIBDIR}/cmake/kvqusb/kvqusbConfig.cmake
             ${LIBDIR}/cmake/kvqusb/kvqusbConfigVersion.cmake
             ${LIBDIR}/cmake/kvqusb/kvqusbTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# find_package(kvqusb) and the target kvqusb::kvqusb.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DEXAMPLES_DIR=${EXAMPLES_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${CMAKE_COMMAND} -E env KVQUSB_MARKER_DIR=${WORK_DIR} ${WORK_DIR}/consumer/consumer)
expect_client_output("${run_output}")
run_example(${WORK_DIR}/consumer/record ${WORK_DIR}/cmake_second.raw)

# pkg-config, with the installed tree as the only place to look.
find_program(PKG_CONFIG pkg-config REQUIRED)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
    ${PKG_CONFIG} --cflags --libs kvqusb)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${WORK_DIR}/pkg_consumer)
run(${CMAKE_COMMAND} -E env KVQUSB_MARKER_DIR=${WORK_DIR} ${WORK_DIR}/pkg_consumer)
expect_client_output("${run_output}")
run(${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${EXAMPLES_DIR}/record.cpp ${flags}
    -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pkg_record)
run_example(${WORK_DIR}/pkg_record ${WORK_DIR}/pkg_second.raw)

# Below C++20 the header stops with one clear error, not dozens.
file(WRITE ${WORK_DIR}/old_standard.cpp "#include <kvqusb.hpp>\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX_COMPILER} -std=c++17 -fsyntax-only -I${prefix}/include
                        ${WORK_DIR}/old_standard.cpp
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "error:" errors "${err}")
list(LENGTH errors error_count)
if(result EQUAL 0 OR NOT error_count EQUAL 1 OR NOT err MATCHES "kvqusb.hpp needs C\\+\\+20")
  message(FATAL_ERROR "C++17 against kvqusb.hpp gave ${error_count} errors:\n${err}")
endif()
