# The native program in xterm, on a virtual X server of each test's own, with keys and mouse
# buttons sent as X events. CONTATORE_TERMINAL_TESTS: ON (required: missing tools fail the
# configure, an X server that cannot start fails the tests), OFF, or AUTO (when the tools are
# here); empty, as when the environment variable of that name is unset, means AUTO.
set(CONTATORE_TERMINAL_TESTS "$ENV{CONTATORE_TERMINAL_TESTS}" CACHE STRING
    "Test the program in xterm under Xvfb: ON (required), OFF, or AUTO (when the tools are here)")
set_property(CACHE CONTATORE_TERMINAL_TESTS PROPERTY STRINGS ON OFF AUTO)
if(CONTATORE_TERMINAL_TESTS STREQUAL "OFF")
  return()
endif()

find_program(CONTATORE_XVFB Xvfb)
find_program(CONTATORE_XDOTOOL xdotool)
find_program(CONTATORE_XTERM xterm)
find_program(CONTATORE_SETXKBMAP setxkbmap)
set(terminal_missing "")
if(NOT CONTATORE_XVFB)
  list(APPEND terminal_missing "Xvfb (package xvfb)")
endif()
if(NOT CONTATORE_XDOTOOL)
  list(APPEND terminal_missing "xdotool (package xdotool)")
endif()
if(NOT CONTATORE_XTERM)
  list(APPEND terminal_missing "xterm (package xterm)")
endif()
if(NOT CONTATORE_SETXKBMAP)
  list(APPEND terminal_missing "setxkbmap (package x11-xkb-utils)")
endif()
if(terminal_missing)
  set(terminal_required OFF)
  if(CONTATORE_TERMINAL_TESTS STREQUAL "ON")
    set(terminal_required ON)
  endif()
  add_skipped_test(native.xterm.skipped "The xterm tests" ${terminal_required} ${terminal_missing})
  return()
endif()

add_executable(xterm_tests
  ${PROJECT_SOURCE_DIR}/tests/terminal/xterm_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/terminal/x_server.cpp
  ${harness_sources})
target_link_libraries(xterm_tests PRIVATE contatore_warnings GTest::gtest)
target_include_directories(xterm_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/blackbox)
target_compile_definitions(xterm_tests PRIVATE CONTATORE_PROGRAM="$<TARGET_FILE:contatore>")
add_dependencies(xterm_tests contatore)

set(terminal_arguments
  --xvfb=${CONTATORE_XVFB} --xdotool=${CONTATORE_XDOTOOL} --xterm=${CONTATORE_XTERM}
  --setxkbmap=${CONTATORE_SETXKBMAP})
if(CONTATORE_TERMINAL_TESTS STREQUAL "ON")
  list(APPEND terminal_arguments --require-x)
endif()
gtest_discover_tests(xterm_tests
  TEST_PREFIX "native.xterm."
  EXTRA_ARGS ${terminal_arguments}
  DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 120)
