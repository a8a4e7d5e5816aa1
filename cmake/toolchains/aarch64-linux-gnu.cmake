# SPDX-License-Identifier: MIT
# Cross-builds for aarch64 Linux with Debian's aarch64-linux-gnu toolchain; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(contatore_triplet aarch64-linux-gnu)
set(contatore_qemu_cpu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
