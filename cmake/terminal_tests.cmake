# SPDX-License-Identifier: MIT
# The native program in xterm, on a virtual X server of each test's own, with keys and mouse
# buttons sent as X events, as CONTATORE_TERMINAL_TESTS says (test_switch).
test_switch(CONTATORE_TERMINAL_TESTS "Test the program in xterm under Xvfb" terminal_required)
if(CONTATORE_TERMINAL_TESTS STREQUAL "OFF")
  return()
endif()

set(terminal_missing "")
find_test_tool(terminal_missing CONTATORE_XVFB Xvfb xvfb)
find_test_tool(terminal_missing CONTATORE_XDOTOOL xdotool xdotool)
find_test_tool(terminal_missing CONTATORE_XTERM xterm xterm)
find_test_tool(terminal_missing CONTATORE_SETXKBMAP setxkbmap x11-xkb-utils)
if(terminal_missing)
  add_skipped_test(native.xterm.skipped "The xterm tests" ${terminal_required} ${terminal_missing})
  return()
endif()

add_harness_tests(xterm_tests $<TARGET_FILE:contatore> contatore
  ${PROJECT_SOURCE_DIR}/tests/terminal/xterm_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/x11/x_server.cpp)

set(terminal_arguments
  --xvfb=${CONTATORE_XVFB} --xdotool=${CONTATORE_XDOTOOL} --xterm=${CONTATORE_XTERM}
  --setxkbmap=${CONTATORE_SETXKBMAP})
if(terminal_required)
  list(APPEND terminal_arguments --require-x)
endif()
gtest_discover_tests(xterm_tests
  TEST_PREFIX "native.xterm."
  EXTRA_ARGS ${terminal_arguments}
  DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 120)
