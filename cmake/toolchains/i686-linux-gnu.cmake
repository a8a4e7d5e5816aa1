# SPDX-License-Identifier: MIT
# Cross-builds for i686 Linux with Debian's i686-linux-gnu toolchain; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(contatore_triplet i686-linux-gnu)
set(contatore_qemu_cpu i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
