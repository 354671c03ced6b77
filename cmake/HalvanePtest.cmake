# The test programs as an image's ptest package installs them (component
# "ptest", with HALVANE_INSTALL_TESTS): in HALVANE_PTEST_DIR, the GoogleTest
# programs and the C interface check in tests/, the tool's check in
# tests/cli/ with the tmpfiles.d profiles it applies in data/ (where it finds
# them from its own folder, as in the source tree), the isolated view's
# launcher in sandbox/, and tools/halvane a link to the installed tool, which
# the programs run from beside their own folder. The recipe adds its
# run-ptest, which runs them on the target.

set(HALVANE_PTEST_DIR "${CMAKE_INSTALL_LIBDIR}/halvane/ptest" CACHE STRING
  "Where HALVANE_INSTALL_TESTS installs the test programs (absolute, or relative to the prefix)")

file(GLOB HALVANE_PTEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
set(HALVANE_PTEST_PROGRAMS c_interface_check halvane_tool_test)
foreach(source ${HALVANE_PTEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  list(APPEND HALVANE_PTEST_PROGRAMS ${name})
endforeach()
install(TARGETS ${HALVANE_PTEST_PROGRAMS} RUNTIME DESTINATION ${HALVANE_PTEST_DIR}/tests COMPONENT ptest)
install(PROGRAMS tests/cli/check-cli DESTINATION ${HALVANE_PTEST_DIR}/tests/cli COMPONENT ptest)
file(GLOB HALVANE_PTEST_PROFILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/tmpfiles.d/*.conf)
install(FILES ${HALVANE_PTEST_PROFILES} DESTINATION ${HALVANE_PTEST_DIR}/data/tmpfiles.d COMPONENT ptest)
install(PROGRAMS tests/sandbox/run-isolated tests/sandbox/host-paths DESTINATION ${HALVANE_PTEST_DIR}/sandbox
  COMPONENT ptest)

# A relative link, so that it holds below a staging folder (DESTDIR) too;
# worked out when installing, for the prefix that the installation goes to.
install(CODE "
  set(ptest_dir \"${HALVANE_PTEST_DIR}\")
  if(NOT IS_ABSOLUTE \"\${ptest_dir}\")
    set(ptest_dir \"\${CMAKE_INSTALL_PREFIX}/\${ptest_dir}\")
  endif()
  set(bin_dir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bin_dir}\")
    set(bin_dir \"\${CMAKE_INSTALL_PREFIX}/\${bin_dir}\")
  endif()
  file(RELATIVE_PATH target \"\${ptest_dir}/tools\" \"\${bin_dir}/halvane\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${ptest_dir}/tools\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${ptest_dir}/tools/halvane -> \${target}\")
  file(CREATE_LINK \"\${target}\" \"\$ENV{DESTDIR}\${ptest_dir}/tools/halvane\" SYMBOLIC)
" COMPONENT ptest)
