# Cross-builds for s390x Linux with Debian's s390x-linux-gnu toolchain; the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's dynamic loader and libraries come from the cross toolchain's root alone (-L), and
# the library path keeps that loader off the host's cache, which may list libraries of the same
# CPU from another version of the C library (the i386 ones that wine brings, say). A library
# preloaded on the host (faketime's, say) is for the emulator, built for the host's CPU: it
# reaches the emulator, and through it the system calls of the program, but not the program.
find_program(CONTATORE_QEMU qemu-s390x)
if(CONTATORE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CONTATORE_QEMU} -L /usr/s390x-linux-gnu
      -E LD_LIBRARY_PATH=/usr/s390x-linux-gnu/lib -U LD_PRELOAD)
endif()
