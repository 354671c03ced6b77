# GoogleTest: an installed package of the target first (its CMake package
# files), else built here from its sources. A cross build finds no package for
# the target below its find root, and Debian ships the sources in
# /usr/src/googletest (package googletest).
find_package(GTest QUIET)
if(GTest_FOUND)
  set(HALVANE_GTEST_LIBS GTest::gtest)
else()
  set(HALVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built here when no GoogleTest package for the target is found")
  if(NOT EXISTS ${HALVANE_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest: no package for the target and no sources in ${HALVANE_GTEST_SOURCE_DIR} "
      "(install the Debian package googletest, set HALVANE_GTEST_SOURCE_DIR, "
      "or configure with -DHALVANE_BUILD_TESTS=OFF)")
  endif()
  message(STATUS "GoogleTest: built from ${HALVANE_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HALVANE_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(HALVANE_GTEST_LIBS gtest)
endif()
