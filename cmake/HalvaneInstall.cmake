# Installation of the library, in three components that the Debian packages
# follow: "runtime" (the shared library), "development" (headers, the link,
# the pkg-config file and the CMake package). The tool's files are "tools".

install(TARGETS Halvane EXPORT HalvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

# Installed headers: include/halvane as it is in the tree. A consumer has
# only the installation's include directory on its path and reaches
# everything as <halvane/...>, and so does the library's own code.
install(DIRECTORY include/halvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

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
install(FILES data/tmpfiles.d/halvane.conf DESTINATION lib/tmpfiles.d COMPONENT tools)
# The second profile (the request lock file root:qo 0660) is not in force by
# being installed: a deployment copies it to /etc/tmpfiles.d/halvane.conf.
install(FILES data/tmpfiles.d/halvane-qo-only.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/halvane COMPONENT tools)
