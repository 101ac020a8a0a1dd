# The test suites when cross-compiling for Windows, included from
# tests/CMakeLists.txt in place of the Linux suites.
#
# GoogleTest is built from Debian's sources. The unit tests run on the
# Windows platform (real marker, real global memory) with the simulated card
# and the virtual clock; a unit test named *_posix_test.cpp needs POSIX and
# stays out. The integration and system suites load the library with dlopen
# and start Linux processes: on Windows the DLL's own suite (windows/)
# covers that ground through a by-ordinal client.
set(KVQUSB_GOOGLETEST_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources (Debian's googletest package)")
if(NOT EXISTS ${KVQUSB_GOOGLETEST_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KVQUSB_GOOGLETEST_DIR}: "
    "install Debian's googletest package (scripts/install-deps does)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KVQUSB_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Helpers shared by the suites (the fixture runs on the Windows platform here).
file(GLOB KVQUSB_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
add_library(kvqusb_test_support STATIC ${KVQUSB_TEST_SUPPORT}
  ${CMAKE_CURRENT_SOURCE_DIR}/support/empty.cpp)
target_link_libraries(kvqusb_test_support PUBLIC kvqusb_core GTest::gtest GTest::gmock)
target_include_directories(kvqusb_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(kvqusb_test_support PRIVATE ${KVQUSB_WARNINGS} -Wno-error)

# A unit test that needs POSIX (its platform, its files or its processes) is
# named *_posix_test.cpp and stays out.
file(GLOB KVQUSB_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*_test.cpp)
list(FILTER KVQUSB_UNIT_TESTS EXCLUDE REGEX "_posix_test\\.cpp$")
# The Windows platform's own tests join them.
file(GLOB KVQUSB_WINDOWS_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
add_executable(unit_tests ${KVQUSB_UNIT_TESTS} ${KVQUSB_WINDOWS_UNIT_TESTS})
# The version tests read the library built with other versions.
add_dependencies(unit_tests kvqusb_version_1_300_0_0)
target_link_libraries(unit_tests PRIVATE kvqusb_test_support GTest::gtest_main)
# The suites' warnings are the Linux build's business; 32-bit index arithmetic
# warns here where it does not there, so here they are shown, not fatal.
target_compile_options(unit_tests PRIVATE ${KVQUSB_WARNINGS} -Wno-error)
# One wine process for the whole suite: a process per case would cost more
# than the cases.
add_test(NAME windows.unit_tests COMMAND unit_tests --gtest_brief=1)
set_tests_properties(windows.unit_tests PROPERTIES
  LABELS "windows;unit" TIMEOUT 600 ENVIRONMENT "KVQUSB_WINE_TIMEOUT=540")

add_subdirectory(windows)
