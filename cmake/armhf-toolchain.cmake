# Cross-build for the board: 32-bit ARM with hardware floating point
# (Cortex-A7 class), with Debian's cross compiler g++-arm-linux-gnueabihf.
# The test programs run under qemu-arm (package qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(OKTA_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${OKTA_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OKTA_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${OKTA_ARM_TRIPLE})
# Everything is built by this one compiler, so GCC's notes that ARM argument
# passing changed in GCC 7.1 say nothing here.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries and packages come from the sysroot and from Debian's multiarch
# folders of the armhf -dev packages (libgtest-dev:armhf puts its library and
# CMake package under /usr/lib/arm-linux-gnueabihf); the packages of
# header-only libraries (nlohmann-json3-dev, libcli11-dev) are found under
# /usr/share/cmake, and the cross compiler searches /usr/include last for
# their headers. Programs (the emulator, pkg-config) are the build machine's
# own.
set(CMAKE_FIND_ROOT_PATH /usr/${OKTA_ARM_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (cpp-httplib of okta-sim) reads the armhf packages' .pc files,
# never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OKTA_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# The programs run with the armhf runtime of Debian's multiarch packages
# (libc6:armhf, which the armhf libraries of the build pull in): its loader
# is /lib/ld-linux-armhf.so.3 and its libraries are in
# /usr/lib/arm-linux-gnueabihf, where qemu-arm finds them with the root as
# its prefix. Only without that runtime does the cross compiler's sysroot
# serve as the prefix. The two are never mixed: the loader of one glibc
# build with the C library of another crashes at the first thread.
find_program(OKTA_QEMU_ARM qemu-arm)
if(OKTA_QEMU_ARM)
  if(EXISTS /lib/ld-linux-armhf.so.3)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OKTA_QEMU_ARM} -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OKTA_QEMU_ARM} -L /usr/${OKTA_ARM_TRIPLE})
  endif()
endif()
