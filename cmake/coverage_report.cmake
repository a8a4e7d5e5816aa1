# SPDX-License-Identifier: MIT
# The lines and branches of src/ that a --coverage build's runs executed, from gcov's own
# summary: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGCOV=... -P coverage_report.cmake writes
# BINARY_DIR/coverage.txt and prints it; with -DRESET=ON it starts the counts from nothing.
# The counts are those of every process that could write them since then: the unit tests and
# each run of the program, except a run under a file-size limit too small for them.
file(GLOB_RECURSE counts "${BINARY_DIR}/*.gcda")
if(RESET)
  if(counts)
    file(REMOVE ${counts})
  endif()
  # The program's counts as empty files that anyone may write, which libgcov fills as if they
  # were new: a run as the ordinary user of the permission cases adds its counts too, instead of
  # telling on its error stream that it could not.
  file(GLOB_RECURSE notes "${BINARY_DIR}/CMakeFiles/*.gcno")
  list(FILTER notes INCLUDE REGEX "/CMakeFiles/[^/]+\\.dir/src/[^/]+\\.gcno$")
  foreach(note IN LISTS notes)
    string(REGEX REPLACE "\\.gcno$" ".gcda" count "${note}")
    file(WRITE "${count}" "")
    file(CHMOD "${count}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ
         WORLD_WRITE)
  endforeach()
  return()
endif()

# The program's own objects: those of src/, whichever target compiled them.
list(FILTER counts INCLUDE REGEX "/CMakeFiles/[^/]+\\.dir/src/[^/]+\\.gcda$")
# Left empty by the reset: nothing ran that object.
foreach(count IN LISTS counts)
  file(SIZE "${count}" size)
  if(size EQUAL 0)
    list(REMOVE_ITEM counts "${count}")
  endif()
endforeach()
if(NOT counts)
  message(FATAL_ERROR "No counts under ${BINARY_DIR}: run the tests of the coverage build first")
endif()

# One gcov for all the objects, so that a header's lines add up over every object that has them.
# -n writes no annotated copies, -s and -r leave only the sources under SOURCE_DIR, -b counts
# branches.
execute_process(
  COMMAND ${GCOV} -n -b -r -s ${SOURCE_DIR} ${counts}
  WORKING_DIRECTORY ${BINARY_DIR}
  OUTPUT_VARIABLE summary
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gcov failed: ${errors}")
endif()

# gcov's summary, a block for each source:
#   File 'src/log_count.cpp'
#   Lines executed:97.50% of 80
#   Branches executed:100.00% of 40
#   Taken at least once:80.00% of 40
# and, after the last, the same lines for all it read, which are not taken here.
string(REPLACE "\n" ";" summary_lines "${summary}")
set(file "")
set(rows "")
foreach(kind lines branches)
  set(total_${kind} 0)
  set(done_${kind} 0)
endforeach()

# NAME: the variable for how many of TOTAL items PERCENT% are.
function(count_of percent total name)
  string(REPLACE "." "" hundredths "${percent}")
  math(EXPR value "(${hundredths} * ${total} + 5000) / 10000")
  set(${name} ${value} PARENT_SCOPE)
endfunction()

set(file_lines "")
set(file_branches "")
macro(finish_file)
  if(file MATCHES "^src/")
    if(file_lines STREQUAL "")
      set(file_lines "0 0")
    endif()
    if(file_branches STREQUAL "")
      set(file_branches "0 0")
    endif()
    list(APPEND rows "${file}|${file_lines}|${file_branches}")
  endif()
  set(file "")
  set(file_lines "")
  set(file_branches "")
endmacro()

foreach(line IN LISTS summary_lines)
  if(line MATCHES "^File '(.*)'$")
    set(next_file "${CMAKE_MATCH_1}")  # before finish_file(), whose own match clears it
    finish_file()
    set(file "${next_file}")
  elseif(file_lines STREQUAL "" AND line MATCHES "^Lines executed:([0-9.]+)% of ([0-9]+)$")
    count_of(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} done)
    set(file_lines "${done} ${CMAKE_MATCH_2}")
  elseif(file_branches STREQUAL "" AND line MATCHES "^Taken at least once:([0-9.]+)% of ([0-9]+)$")
    count_of(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} done)
    set(file_branches "${done} ${CMAKE_MATCH_2}")
  elseif(line MATCHES "^No branches$")
    set(file_branches "0 0")
  endif()
endforeach()
finish_file()
list(SORT rows)

# A figure as "done of total (percent)".
function(figure done total name)
  if(total EQUAL 0)
    set(${name} "-" PARENT_SCOPE)
    return()
  endif()
  math(EXPR tenths "(${done} * 1000 + ${total} / 2) / ${total}")
  math(EXPR whole "${tenths} / 10")
  math(EXPR tenth "${tenths} % 10")
  set(${name} "${done} of ${total} (${whole}.${tenth}%)" PARENT_SCOPE)
endfunction()

function(pad text width name)
  string(LENGTH "${text}" length)
  if(length LESS width)
    math(EXPR missing "${width} - ${length}")
    string(REPEAT " " ${missing} spaces)
    set(text "${text}${spaces}")
  endif()
  set(${name} "${text}" PARENT_SCOPE)
endfunction()

pad("File" 30 head)
pad("Lines" 26 lines_head)
set(report "${head}${lines_head}Branches taken\n")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 lines)
  list(GET parts 2 branches)
  string(REPLACE " " ";" lines "${lines}")
  string(REPLACE " " ";" branches "${branches}")
  list(GET lines 0 lines_done)
  list(GET lines 1 lines_total)
  list(GET branches 0 branches_done)
  list(GET branches 1 branches_total)
  math(EXPR done_lines "${done_lines} + ${lines_done}")
  math(EXPR total_lines "${total_lines} + ${lines_total}")
  math(EXPR done_branches "${done_branches} + ${branches_done}")
  math(EXPR total_branches "${total_branches} + ${branches_total}")
  figure(${lines_done} ${lines_total} lines_text)
  figure(${branches_done} ${branches_total} branches_text)
  pad("${name}" 30 name)
  pad("${lines_text}" 26 lines_text)
  string(APPEND report "${name}${lines_text}${branches_text}\n")
endforeach()
figure(${done_lines} ${total_lines} lines_text)
figure(${done_branches} ${total_branches} branches_text)
pad("All of src/" 30 name)
pad("${lines_text}" 26 lines_text)
string(APPEND report "${name}${lines_text}${branches_text}\n")

file(WRITE ${BINARY_DIR}/coverage.txt "${report}")
message("${report}")
