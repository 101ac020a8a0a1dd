# The Windows DLL, KVQUSBLib.dll: the core, the C exports and DllMain, with
# the eighteen exports and their ordinals fixed by abi/kvqusb.def and the
# project's version in a version resource. Included from src/CMakeLists.txt
# when cross-compiling for Windows.
enable_language(RC)

set(KVQUSB_SRC_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# The platform's system libraries.
target_link_libraries(kvqusb_core PUBLIC setupapi version)

# kvqusb_version_resource(<out-var> <a.b.c.d>): a version resource for that
# version; missing trailing parts are 0, each part at most 65535.
function(kvqusb_version_resource out version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  if(count LESS 1 OR count GREATER 4)
    message(FATAL_ERROR "version ${version}: expected a.b.c.d")
  endif()
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  foreach(part IN LISTS parts)
    if(NOT part MATCHES "^[0-9]+$" OR part GREATER 65535)
      message(FATAL_ERROR "version ${version}: each part is a number from 0 to 65535")
    endif()
  endforeach()
  list(GET parts 0 KVQ_RC_A)
  list(GET parts 1 KVQ_RC_B)
  list(GET parts 2 KVQ_RC_C)
  list(GET parts 3 KVQ_RC_D)
  set(KVQ_RC_VERSION "${KVQ_RC_A}.${KVQ_RC_B}.${KVQ_RC_C}.${KVQ_RC_D}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/generated/version-${KVQ_RC_VERSION}.rc)
  configure_file(${KVQUSB_SRC_DIR}/abi/kvqusb_version.rc.in ${file} @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# kvqusb_add_windows_dll(<target> <version> <directory>): KVQUSBLib.dll
# carrying <version>, written to <directory>.
function(kvqusb_add_windows_dll target version directory)
  kvqusb_version_resource(resource ${version})
  set(def ${KVQUSB_SRC_DIR}/abi/kvqusb.def)
  add_library(${target} SHARED
    ${KVQUSB_SRC_DIR}/abi/exports.cpp
    ${KVQUSB_SRC_DIR}/abi/process_library_win32.cpp
    ${def} ${resource})
  target_link_libraries(${target} PRIVATE kvqusb_core)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KVQUSB_WARNINGS}>)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME KVQUSBLib
    SUFFIX .dll
    RUNTIME_OUTPUT_DIRECTORY ${directory}
    ARCHIVE_OUTPUT_DIRECTORY ${directory}
    LINK_DEPENDS ${def})
  # The exports are __stdcall: the .def names them undecorated and the linker
  # binds each name to its decorated symbol (KVQUSB_InitCard@4).
  target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
endfunction()

kvqusb_add_windows_dll(kvqusb ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/bin)
add_library(kvqusb::kvqusb ALIAS kvqusb)

# The same library carrying other versions, for the version-resource tests.
if(KVQUSB_BUILD_TESTS)
  foreach(version 1.2.3.4 1.300.0.0)
    string(REPLACE "." "_" name ${version})
    kvqusb_add_windows_dll(kvqusb_version_${name} ${version} ${CMAKE_BINARY_DIR}/bin/version-${version})
  endforeach()
endif()
