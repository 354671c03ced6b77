# Debian packages, one per install component (cpack -G DEB in a build tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr, so that the library goes to the
# multiarch directory):
#   libhalvane5     runtime      the shared library, named after its SONAME
#   libhalvane-dev  development  headers, the link, pkg-config and CMake files
#   halvane-tools   tools        the halvane tool, its manual pages, completion

# The Debian architecture of the target: from the compiler's multiarch
# directory when crossing, else the machine's own.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE HALVANE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE HALVANE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvane)
set(CPACK_PACKAGE_VENDOR "Halvane")
set(CPACK_PACKAGE_CONTACT "Halvane maintainers <halvane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Action lock services for controllers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HALVANE_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Action lock services for controllers
 libHalvane coordinates software actions (install, remove, reconfigure)
 through an action lock directory, serialised by a system-wide named mutex.
 This package holds the shared library.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Action lock services for controllers (development files)
 The C header, the C++ string types, the link to the shared library, and the
 pkg-config and CMake package files for building against libHalvane.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Action lock services for controllers (command-line tool)
 The halvane tool obtains, waits for, inspects and releases the action lock
 from shell scripts, and runs a command under it.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libhalvane${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libhalvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME halvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)

# The shlibs file of the runtime package (and, with it, the ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only the packages installed for this machine. These
  # are the versions that the symbols of the cross build need (objdump -T):
  # GLIBC_2.34 for the 64-bit time functions, GCC_3.5, and GLIBCXX_3.4.21 /
  # CXXABI_1.3.9, first shipped with GCC 5.
  set(HALVANE_CROSS_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 5.2)")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${HALVANE_CROSS_DEPENDS}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${HALVANE_CROSS_DEPENDS}")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
  # The tool's libHalvane.so.5 is the runtime package's (declared above).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()

include(CPack)
