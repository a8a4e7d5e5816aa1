# SPDX-License-Identifier: MIT
# Cross-builds for s390x Linux with Debian's s390x-linux-gnu toolchain; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(contatore_triplet s390x-linux-gnu)
set(contatore_qemu_cpu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
