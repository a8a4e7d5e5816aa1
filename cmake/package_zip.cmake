# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build: contatore.exe as the build made it, with its README and
# licence, in a folder contatore-VERSION-win32. The same build gives the same bytes whatever the
# directory, the umask, the time zone, the language and the clock: a .zip keeps each member's
# time as a local date and time, so zip runs in UTC with every file at SOURCE_DATE_EPOCH (from
# the environment if set there, else as configure found it), and keeps no owner, no Unix times
# and no folder entries (-X -D).
#   cmake -DSETTINGS=BUILD/zip/settings.cmake -DOUTPUT_DIR=... -P this
# where the settings file, which configure writes, gives BUILD_DIR, VERSION, SOURCE_DATE_EPOCH
# and ZIP; a -D of one of them on the command line comes first.
if(SETTINGS)
  include(${SETTINGS})
endif()
foreach(variable BUILD_DIR OUTPUT_DIR VERSION SOURCE_DATE_EPOCH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "package_zip.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT ZIP OR NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "The .zip cannot be made without zip: install the Debian package zip "
                      "(apt-get install zip) and configure again")
endif()

if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${failed}\n${output}")
  endif()
endfunction()

set(ENV{LC_ALL} C)
set(ENV{TZ} UTC)
set(name contatore-${VERSION}-win32)
set(staging ${OUTPUT_DIR}/_zip)
file(REMOVE_RECURSE ${staging})
# Not stripped again: strip would write its own time into the PE header.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staging}/${name})

# cmake --install gives the files their modes whatever the umask, and zip keeps no folders.
run(find ${staging} -exec touch -h -d @${SOURCE_DATE_EPOCH} {} +)
file(GLOB members RELATIVE ${staging} ${staging}/${name}/*)
list(SORT members)

set(archive ${OUTPUT_DIR}/${name}.zip)
# zip adds to an archive that exists; this one is made anew.
file(REMOVE ${archive})
run(${CMAKE_COMMAND} -E chdir ${staging} ${ZIP} -q -X -D -9 ${archive} ${members})
message(STATUS "Made ${archive}")
