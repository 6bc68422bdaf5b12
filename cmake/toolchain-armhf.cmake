# Cross-build for the controller: 32-bit ARM Linux, hard-float (Debian's armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and the :armhf -dev packages installed side by side
# with the native ones (multiarch). Target programs run under qemu-arm, so CTest can run the
# suite on this machine:
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DBUILD_TESTING=ON
#
# MIRELO_ARM_TRIPLET and MIRELO_ARM_EMULATOR may be given on the command line to use another
# compiler prefix or emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MIRELO_ARM_TRIPLET arm-linux-gnueabihf CACHE STRING "Cross compiler prefix")
set(CMAKE_C_COMPILER ${MIRELO_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MIRELO_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MIRELO_ARM_TRIPLET})
# GCC notes on every std::vector iterator passed by value that GCC 7.1 changed how such
# arguments are passed on ARM; all of this is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Debian's cross compiler already searches the multiarch directories (/usr/include/<triplet>,
# /usr/lib/<triplet>); CMake's own searches must look there too and never pick the build
# machine's libraries. Programs (code generators, the emulator) still come from the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MIRELO_ARM_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${MIRELO_ARM_TRIPLET}/cmake)

# pkg-config: the target's .pc files only (the native ones name x86-64 paths).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${MIRELO_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target programs run on the armhf runtime that multiarch installs (libc6:armhf and
# libstdc++6:armhf come with the :armhf -dev packages): its loader is /lib/ld-linux-armhf.so.3
# and it finds every library through the build machine's ld.so.cache. "-L /" keeps it that way
# even where QEMU_LD_PREFIX is set. Pointing qemu at the cross toolchain's copy under
# /usr/<triplet> instead mixes that loader with the multiarch libc, which the cache still names,
# and programs crash as soon as they start a thread when the two glibc builds differ.
if(NOT DEFINED MIRELO_ARM_EMULATOR)
  set(MIRELO_ARM_EMULATOR qemu-arm -L /)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRELO_ARM_EMULATOR})
