# SPDX-License-Identifier: MIT
# The crash replay (tests/replay/): runs on a file system over a recorded disk, a FUSE file system
# of the tests' own under a loop device, and every disk a power cut could leave then, checked.
# Needs libfuse3 to build the recorder and libfaketime to give each run its own clock; it runs as
# root, with /dev/fuse, loop devices and the file systems' tools, and skips a case without them.

# As CONTATORE_CRASH_REPLAY says (test_switch): the suite of the `test` preset takes it, the
# other native suites leave it out, since the same program's syncs are checked there again.
test_switch(CONTATORE_CRASH_REPLAY "Replay crashes on recorded disks" crash_replay_required)
if(CONTATORE_CRASH_REPLAY STREQUAL "OFF")
  return()
endif()

# How many disks each case replays at most: a small sample for CI; a long run by hand takes more
# (cmake --preset crash-replay, or -DCONTATORE_CRASH_REPLAY_STATES=N).
set(CONTATORE_CRASH_REPLAY_STATES 12 CACHE STRING "Crash states each crash replay case checks")

set(missing "")
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()
if(NOT TARGET PkgConfig::FUSE3)
  list(APPEND missing "libfuse3 (packages libfuse3-dev, pkg-config)")
endif()
find_library(CONTATORE_LIBFAKETIME NAMES libfaketime.so.1 PATH_SUFFIXES faketime)
if(NOT CONTATORE_LIBFAKETIME)
  list(APPEND missing "libfaketime.so.1 (package libfaketime)")
endif()
if(missing)
  add_skipped_test(native.crash_replay.skipped "The crash replay tests" ${crash_replay_required}
    ${missing})
  return()
endif()

add_executable(contatore_recorder replay/recorder.cpp)
target_link_libraries(contatore_recorder PRIVATE contatore_warnings PkgConfig::FUSE3)
add_library(contatore_no_sync MODULE replay/no_sync.cpp)
target_link_libraries(contatore_no_sync PRIVATE contatore_warnings)

add_harness_tests(crash_replay_tests $<TARGET_FILE:contatore> contatore
  blackbox/main.cpp replay/crash_replay_test.cpp replay/replay.cpp)
target_include_directories(crash_replay_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/replay)
target_compile_definitions(crash_replay_tests PRIVATE
  CONTATORE_RECORDER="$<TARGET_FILE:contatore_recorder>"
  CONTATORE_NO_SYNC="$<TARGET_FILE:contatore_no_sync>"
  CONTATORE_LIBFAKETIME="${CONTATORE_LIBFAKETIME}"
  CONTATORE_CRASH_REPLAY_STATES=${CONTATORE_CRASH_REPLAY_STATES})
add_dependencies(crash_replay_tests contatore_recorder contatore_no_sync)
gtest_discover_tests(crash_replay_tests TEST_PREFIX "native.crash_replay." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 3600 LABELS crash_replay)
