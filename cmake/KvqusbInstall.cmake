# Installs the shared library (with its SONAME link), the public headers (the
# C interface and the header-only C++ layer over it), kvqusb.pc and the CMake
# package whose target is kvqusb::kvqusb.
include(CMakePackageConfigHelpers)

set(KVQUSB_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvqusb)
set(KVQUSB_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS kvqusb EXPORT kvqusbTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kvqusb.h ${PROJECT_SOURCE_DIR}/include/kvqusb.hpp
  ${PROJECT_SOURCE_DIR}/include/kvqusb_profile.hpp ${PROJECT_SOURCE_DIR}/include/kvqusb_calibration.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT kvqusbTargets
  NAMESPACE kvqusb::
  FILE kvqusbTargets.cmake
  DESTINATION ${KVQUSB_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kvqusbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvqusbConfig.cmake
  INSTALL_DESTINATION ${KVQUSB_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvqusbConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvqusbConfig.cmake ${PROJECT_BINARY_DIR}/kvqusbConfigVersion.cmake
  DESTINATION ${KVQUSB_CMAKE_PACKAGE_DIR})

# The .pc file finds the prefix from its own place, so the installed tree may
# be moved or installed with `cmake --install --prefix`.
file(RELATIVE_PATH KVQUSB_PC_PREFIX_FROM_PCDIR /prefix/${KVQUSB_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" KVQUSB_PC_PREFIX_FROM_PCDIR "${KVQUSB_PC_PREFIX_FROM_PCDIR}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KVQUSB_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KVQUSB_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvqusb.pc.in ${PROJECT_BINARY_DIR}/kvqusb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvqusb.pc DESTINATION ${KVQUSB_PKGCONFIG_DIR})

# Permissions for real cards: a udev rule made from the build's vendor ID. It
# sorts before 73-seat-late.rules, which is what turns the uaccess tag into
# an ACL for the user at the seat.
if(KVQUSB_USB)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/70-kvqusb.rules.in ${PROJECT_BINARY_DIR}/70-kvqusb.rules @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/70-kvqusb.rules DESTINATION lib/udev/rules.d)
endif()
