# SPDX-License-Identifier: MIT
# What the cross toolchain files for Linux share: Debian's <triplet>-g++ and its root, and
# qemu-user to run the tests. The including file sets CMAKE_SYSTEM_PROCESSOR, the triplet and
# the emulator's name for the CPU.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${contatore_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${contatore_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${contatore_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's dynamic loader and libraries come from the cross toolchain's root alone (-L), and
# the library path keeps that loader off the host's cache, which may list libraries of the same
# CPU from another version of the C library (the i386 ones that wine brings, say). A library
# preloaded on the host (faketime's, say) is for the emulator, built for the host's CPU: it
# reaches the emulator, and through it the system calls of the program, but not the program.
find_program(CONTATORE_QEMU qemu-${contatore_qemu_cpu})
if(CONTATORE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CONTATORE_QEMU} -L /usr/${contatore_triplet}
      -E LD_LIBRARY_PATH=/usr/${contatore_triplet}/lib -U LD_PRELOAD)
endif()
