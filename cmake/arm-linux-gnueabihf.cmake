# Cross build for the 32-bit ARM controllers (ARMv7-A, hard float); tests run
# under qemu-user.
#
# A project that consumes a cross-built libHalvane with this file names the
# directory that holds it (an install prefix, or a sysroot into which the
# armhf packages were unpacked) in CMAKE_FIND_ROOT_PATH:
#   cmake -DCMAKE_TOOLCHAIN_FILE=.../arm-linux-gnueabihf.cmake -DCMAKE_FIND_ROOT_PATH=/opt/halvane-armhf
# Headers, libraries and packages are looked for only below the root paths
# given there and the cross toolchain's own /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
if(NOT "/usr/arm-linux-gnueabihf" IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The tests' isolated view (tests/sandbox/run-isolated) provides the ARM
# loader and libraries at an armhf system's own paths, so no -L prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
