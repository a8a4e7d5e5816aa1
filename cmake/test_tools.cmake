# SPDX-License-Identifier: MIT
# What the suites need from the machine, and what stands in for a suite when it is missing.

# Finds a program the tests need, as the cache variable named; where there is none, appends
# "program (package P)" to the list named by `missing`.
function(find_test_tool missing variable program package)
  find_program(${variable} ${program})
  if(NOT ${variable})
    set(${missing} ${${missing}} "${program} (package ${package})" PARENT_SCOPE)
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
