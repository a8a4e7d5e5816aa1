# SPDX-License-Identifier: MIT
# The Windows build, cross-compiled beside the native one and tested under wine: its unit tests,
# and the same black-box suite run against contatore.exe.
test_switch(CONTATORE_WINDOWS_TESTS "Cross-build contatore.exe and test it under wine"
            windows_required)
if(CONTATORE_WINDOWS_TESTS STREQUAL "OFF")
  return()
endif()

set(missing "")
find_test_tool(missing CONTATORE_MINGW_CXX i686-w64-mingw32-g++-posix g++-mingw-w64-i686)
find_test_tool(missing CONTATORE_MINGW_OBJDUMP i686-w64-mingw32-objdump binutils-mingw-w64-i686)
find_test_tool(missing CONTATORE_WINE wine "wine, with wine32:i386")
find_test_tool(missing CONTATORE_WINEBOOT wineboot wine)
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  list(APPEND missing "the GoogleTest sources (package googletest)")
endif()

if(missing)
  add_skipped_test(windows.skipped "The Windows tests" ${windows_required} ${missing})
  return()
endif()

include(ExternalProject)
set(windows_dir ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(windows_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${windows_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/i686-w64-mingw32.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
add_dependencies(blackbox_tests windows_build)

# A wine prefix of the build's own, made once before the first Windows test; wine's settings
# are those of tests/wine/wine.env for every run.
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/wine/wine.env wine_settings REGEX "^[A-Z]")
set(wine_environment WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${wine_settings})
add_test(NAME windows.prefix
         COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/make_prefix.sh ${CMAKE_BINARY_DIR}/wineprefix)
set_tests_properties(windows.prefix PROPERTIES
  ENVIRONMENT "${wine_environment}" FIXTURES_SETUP wine TIMEOUT 300)

add_test(NAME windows.unit COMMAND ${CONTATORE_WINE} ${windows_dir}/tests/unit_tests.exe)
set_tests_properties(windows.unit PROPERTIES
  ENVIRONMENT "${wine_environment}" FIXTURES_REQUIRED wine TIMEOUT 300)

gtest_discover_tests(blackbox_tests
  TEST_PREFIX "windows."
  EXTRA_ARGS --windows=${windows_dir}/contatore.exe --wineprefix=${CMAKE_BINARY_DIR}/wineprefix
             --wine=${CONTATORE_WINE}
  DISCOVERY_TIMEOUT 30
  PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# contatore.exe started by other Windows programs: hold_log.exe and start_hidden.exe.
add_harness_tests(wine_tests ${windows_dir}/contatore.exe windows_build
  ${PROJECT_SOURCE_DIR}/tests/windows/wine_test.cpp)
gtest_discover_tests(wine_tests
  TEST_PREFIX "windows."
  EXTRA_ARGS --windows-dir=${windows_dir} --wineprefix=${CMAKE_BINARY_DIR}/wineprefix
             --wine=${CONTATORE_WINE}
  DISCOVERY_TIMEOUT 30
  PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# contatore.exe as built: the same bytes from two builds in two directories, stripped, small,
# and marked for the oldest Windows it starts on.
add_test(NAME windows.reproducible
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DSCRATCH_DIR=${CMAKE_BINARY_DIR}/windows-reproducible
                 -DBUILT=${windows_dir}/contatore.exe -DOBJDUMP=${CONTATORE_MINGW_OBJDUMP}
                 -DVERSION=${PROJECT_VERSION}
                 -P ${PROJECT_SOURCE_DIR}/tests/windows/check_exe.cmake)
set_tests_properties(windows.reproducible PROPERTIES TIMEOUT 300)

# The oldest CPU it runs on is a Pentium Pro: the program's own code holds no vector
# instruction outside the counters chosen at run time.
add_test(NAME windows.cpu
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CONTATORE_MINGW_OBJDUMP}
                 -DOBJECTS=${windows_dir}/CMakeFiles -P ${PROJECT_SOURCE_DIR}/tests/windows/check_cpu.cmake)

# contatore.exe in wine's own console window, on a virtual X server of each test's own, with keys
# sent as X events or, for keys X cannot type, put into the console's input by put_keys.exe
# under wine. The tests share a wine prefix of their own, whose one wine server and desktop
# belong to one X server at a time, so they run one after another.
set(console_missing "")
find_test_tool(console_missing CONTATORE_XVFB Xvfb xvfb)
find_test_tool(console_missing CONTATORE_XDOTOOL xdotool xdotool)
find_test_tool(console_missing CONTATORE_WINECONSOLE wineconsole wine)
find_test_tool(console_missing CONTATORE_WINESERVER wineserver wine)
if(console_missing)
  add_skipped_test(windows.console.skipped "The console window tests" ${windows_required}
                   ${console_missing})
else()
  add_harness_tests(console_tests ${windows_dir}/contatore.exe windows_build
    ${PROJECT_SOURCE_DIR}/tests/console/console_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/x11/x_server.cpp)

  set(console_prefix ${CMAKE_BINARY_DIR}/wineprefix-console)
  add_test(NAME windows.console.prefix
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/make_prefix.sh ${console_prefix} --alone)
  set_tests_properties(windows.console.prefix PROPERTIES FIXTURES_SETUP wine_console TIMEOUT 300)

  set(console_arguments
    --windows-dir=${windows_dir} --wineprefix=${console_prefix} --wine=${CONTATORE_WINE}
    --xvfb=${CONTATORE_XVFB} --xdotool=${CONTATORE_XDOTOOL}
    --wineconsole=${CONTATORE_WINECONSOLE} --wineserver=${CONTATORE_WINESERVER})
  if(windows_required)
    list(APPEND console_arguments --require-x)
  endif()
  gtest_discover_tests(console_tests
    TEST_PREFIX "windows.console."
    EXTRA_ARGS ${console_arguments}
    DISCOVERY_TIMEOUT 30
    PROPERTIES FIXTURES_REQUIRED wine_console RESOURCE_LOCK wine_console TIMEOUT 300)
endif()
