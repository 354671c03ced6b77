# Installation of the library, in three components that the Debian packages
# follow: "runtime" (the shared library), "development" (headers, the link,
# the pkg-config file and the CMake package). The tool's files are "tools".

install(TARGETS Halvane EXPORT HalvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

# Installed headers. A consumer has only the installation's include directory
# on its path and reaches everything as <halvane/...>; in the source tree the
# string types are included as "brx/...", so their installed copies are made
# with those includes rewritten to "halvane/brx/...". The copies are redone
# whenever a header changes (the configure step depends on them).
set(HALVANE_PUBLIC_HEADERS
  include/halvane/Halvane.h=halvane/Halvane.h
  brx/StringBase.h=halvane/brx/StringBase.h
  brx/SafeInteger.h=halvane/brx/SafeInteger.h
  brx/Exception.h=halvane/brx/Exception.h
  brx/MessageException.h=halvane/brx/MessageException.h
  brx/osdep/IConv.h=halvane/brx/osdep/IConv.h)
set(HALVANE_STAGED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/staged-include)
foreach(pair IN LISTS HALVANE_PUBLIC_HEADERS)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 installed)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  file(READ ${PROJECT_SOURCE_DIR}/${source} text)
  string(REPLACE "#include \"brx/" "#include \"halvane/brx/" text "${text}")
  set(staged ${HALVANE_STAGED_INCLUDE_DIR}/${installed})
  set(previous "")
  if(EXISTS ${staged})
    file(READ ${staged} previous)
  endif()
  if(NOT previous STREQUAL text)
    file(WRITE ${staged} "${text}")
  endif()
  get_filename_component(destination ${installed} DIRECTORY)
  install(FILES ${HALVANE_STAGED_INCLUDE_DIR}/${installed}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${destination} COMPONENT development)
endforeach()

# The CMake package: relocatable, found through the prefix.
set(HALVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Halvane)
install(EXPORT HalvaneTargets NAMESPACE Halvane:: DESTINATION ${HALVANE_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/HalvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HalvaneConfig.cmake
  INSTALL_DESTINATION ${HALVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalvaneConfig.cmake ${PROJECT_BINARY_DIR}/HalvaneConfigVersion.cmake
  DESTINATION ${HALVANE_CMAKE_DIR} COMPONENT development)

# The pkg-config file names the prefix that the installation really goes to
# (the one given to cmake --install --prefix, or the packages' /usr), so it
# holds plain absolute paths; it is written when installing.
install(CODE "
  set(HALVANE_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/halvane.pc.in\")
  set(HALVANE_PC_OUTPUT \"${PROJECT_BINARY_DIR}/pkgconfig/halvane.pc\")
  set(HALVANE_PC_VERSION \"${PROJECT_VERSION}\")
  set(HALVANE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(HALVANE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPkgConfig.cmake\")
" COMPONENT development)

# The deployment's tmpfiles.d snippet: the shared tree and the request lock
# file root's from boot (see README, "The shared directories"). systemd reads
# lib/tmpfiles.d under /usr and /usr/local, never the multiarch directory.
install(FILES data/tmpfiles.d/halvane.conf DESTINATION lib/tmpfiles.d COMPONENT runtime)
