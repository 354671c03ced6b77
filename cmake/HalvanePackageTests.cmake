# Checks of what the project ships: the ABI of the shared library against the
# stored baseline of its architecture, and the native Debian packages
# installed, used and removed again inside the isolated view.

# abidw reads the types from the debug information; sanitizer builds are left
# out (their objects are not the shipped ones).
find_program(HALVANE_ABIDIFF abidiff)
if(NOT HALVANE_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  if(HALVANE_ABIDIFF)
    add_test(NAME abi_check COMMAND ${PROJECT_SOURCE_DIR}/abi/check-abi $<TARGET_FILE:Halvane>)
  else()
    message(STATUS "abidiff not found: no ABI check (apt-get install abigail-tools)")
  endif()
endif()

# The packages are built from debian/ with dpkg-buildpackage (debhelper).
find_program(HALVANE_DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(HALVANE_DH dh)
if(NOT CMAKE_CROSSCOMPILING AND NOT HALVANE_SANITIZE AND NOT HALVANE_COVERAGE)
  if(HALVANE_DPKG_BUILDPACKAGE AND HALVANE_DH)
    add_test(NAME debian_packages
      COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox/run-isolated ${PROJECT_SOURCE_DIR}/tests/package/check-debs
        ${PROJECT_SOURCE_DIR})
    # It builds the library once more, for /usr.
    set_tests_properties(debian_packages PROPERTIES TIMEOUT 600 ENVIRONMENT HALVANE_JOBS=4)
  else()
    message(STATUS "dpkg-buildpackage or dh not found: no package test (apt-get install dpkg-dev debhelper)")
  endif()
endif()
