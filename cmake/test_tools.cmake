# SPDX-License-Identifier: MIT
# What the suites need from the machine, and what stands in for a suite when it is missing.

# The switch of a part of the suite that needs tools a machine may lack, as the cache variable
# `name`: ON (required: a missing tool fails the configure, and an X server that cannot start
# fails the tests), OFF, or AUTO (when the tools are here). It starts from the environment
# variable of the same name, as .ci/run sets it; unset or empty means AUTO. Sets `required` in
# the caller to ON or OFF.
function(test_switch name description required)
  set(${name} "$ENV{${name}}" CACHE STRING "${description}: ON (required), OFF, or AUTO")
  set_property(CACHE ${name} PROPERTY STRINGS ON OFF AUTO)
  if(NOT ${name} MATCHES "^(ON|OFF|AUTO|)$")
    message(FATAL_ERROR "${name} is '${${name}}'; it takes ON, OFF or AUTO")
  endif()
  if(${name} STREQUAL "ON")
    set(${required} ON PARENT_SCOPE)
  else()
    set(${required} OFF PARENT_SCOPE)
  endif()
endfunction()

# Finds a program the tests need, as the cache variable named; where there is none, appends
# "program (package P)" to the caller's list named by `list_name`.
function(find_test_tool list_name variable program package)
  find_program(${variable} ${program})
  if(NOT ${variable})
    set(${list_name} ${${list_name}} "${program} (package ${package})" PARENT_SCOPE)
  endif()
endfunction()

# In place of tests that need what this machine lacks: one test of that name that reports itself
# skipped and says what is missing; or, where those tests are required, an error at configure
# time. The arguments after `required` name what is missing.
function(add_skipped_test name what required)
  list(JOIN ARGN ", " missing)
  if(required)
    message(FATAL_ERROR "${what} are required, but this machine lacks: ${missing}")
  endif()
  message(STATUS "${what} SKIPPED: this machine lacks ${missing}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E echo "${what} skipped: this machine lacks ${missing}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
endfunction()

# Tools that single black-box cases look for when they run, each case skipping itself without
# one: named here so that configure says what a machine lacks before the suite runs.
function(announce_case_tools)
  set(missing "")
  find_test_tool(missing CONTATORE_STRACE strace strace)
  find_test_tool(missing CONTATORE_FAKETIME faketime faketime)
  find_test_tool(missing CONTATORE_MKFS_EXT4 mkfs.ext4 e2fsprogs)
  find_test_tool(missing CONTATORE_MKFS_XFS mkfs.xfs xfsprogs)
  find_test_tool(missing CONTATORE_MKFS_BTRFS mkfs.btrfs btrfs-progs)
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "Black-box cases that need these tools will be skipped: this machine lacks "
                   "${missing}")
  endif()
endfunction()
