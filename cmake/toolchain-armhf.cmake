# Cross build for the appliance's 32-bit ARM (armhf) with Debian's cross
# compiler and the libraries of Debian's armhf packages, installed beside the
# host's own (dpkg --add-architecture armhf; scripts/cross-test does it):
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# No separate target root: Debian keeps each architecture's libraries and
# generated headers in its own multiarch directories (/usr/lib/arm-linux-
# gnueabihf, /usr/include/arm-linux-gnueabihf), which the cross compiler and
# CMake search by the architecture's name, and shares /usr/include for headers
# that are the same everywhere (GoogleTest's, ICU's, json-c's).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes wherever a C++ value crosses a call in a way GCC before 7.1 passed
# differently on ARM. Everything here comes from one compiler, and the
# library's interface is C, so the notes concern nothing that is built.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# pkg-config with the armhf packages' .pc files in place of the host's.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# The programs built here run on this machine through qemu's user-mode
# emulation: GoogleTest's test discovery at build time and CTest's runs. The
# armhf packages put the dynamic loader where the programs look for it
# (/lib/ld-linux-armhf.so.3) and the libraries on its search path, so qemu
# needs no separate library root.
find_program(TARQ_QEMU_ARM qemu-arm)
if(TARQ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARQ_QEMU_ARM})
endif()
