# SPDX-License-Identifier: MIT
# Makes the Debian package of a build: installs it, stripped, into a staging tree under /usr,
# gives every file and directory the mode and the time that the package is to have, and has
# dpkg-deb build it with root as owner. The same build gives the same bytes whatever the
# directory, the umask, the time zone, the language and the clock: the times are all
# SOURCE_DATE_EPOCH, from the environment if set there, else as configure found it.
#   cmake -DSETTINGS=BUILD/deb/settings.cmake -DOUTPUT_DIR=... -P this
# where the settings file, which configure writes, gives BUILD_DIR, VERSION, SOURCE_DATE_EPOCH,
# CONTROL, DPKG, DPKG_QUERY, DPKG_DEB, DPKG_SHLIBDEPS and STATIC_LIBRARIES (a,b); a -D of one
# of them on the command line comes first.
if(SETTINGS)
  include(${SETTINGS})
endif()
foreach(variable BUILD_DIR OUTPUT_DIR VERSION SOURCE_DATE_EPOCH CONTROL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "package_deb.cmake needs -D${variable}=...")
  endif()
endforeach()

# Without dpkg-shlibdeps the package would have no Depends; no package rather than that.
foreach(tool DPKG:dpkg:dpkg DPKG_QUERY:dpkg-query:dpkg DPKG_DEB:dpkg-deb:dpkg
             DPKG_SHLIBDEPS:dpkg-shlibdeps:dpkg-dev)
  string(REPLACE ":" ";" tool ${tool})
  list(GET tool 0 variable)
  list(GET tool 1 program)
  list(GET tool 2 package)
  if(NOT ${variable} OR NOT EXISTS "${${variable}}")
    message(FATAL_ERROR "The .deb cannot be made without ${program}, which reads "
      "what the package needs and builds it: install the Debian package ${package} "
      "(apt-get install ${package}) and configure again")
  endif()
endforeach()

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

# Nothing of the user's language or time zone reaches the tools.
set(ENV{LC_ALL} C)
set(ENV{TZ} UTC)
set(staging ${OUTPUT_DIR}/_deb)
set(root ${staging}/root)
file(REMOVE_RECURSE ${staging})
file(MAKE_DIRECTORY ${staging}/shlibdeps/debian)
run(${CMAKE_COMMAND} -E env DESTDIR=${root}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --strip)

# What the program needs, as dpkg-shlibdeps reads it from the libraries it links; it wants a
# debian/control where it runs, which is all it reads of one here.
file(TOUCH ${staging}/shlibdeps/debian/control)
execute_process(COMMAND ${DPKG_SHLIBDEPS} -O -e${root}/usr/bin/contatore
                WORKING_DIRECTORY ${staging}/shlibdeps
                RESULT_VARIABLE failed OUTPUT_VARIABLE shlibs ERROR_VARIABLE errors)
if(failed OR NOT shlibs MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps found no Depends for usr/bin/contatore: ${errors}")
endif()
set(DEPENDS "${CMAKE_MATCH_1}")

# The Debian sources of the libraries linked statically into the program.
set(sources "")
string(REPLACE "," ";" STATIC_LIBRARIES "${STATIC_LIBRARIES}")
foreach(library IN LISTS STATIC_LIBRARIES)
  file(REAL_PATH ${library} library)
  execute_process(COMMAND ${DPKG_QUERY} --search ${library} RESULT_VARIABLE failed
                  OUTPUT_VARIABLE owner ERROR_QUIET)
  if(failed OR NOT owner MATCHES "^([^:, ]+(:[^:, ]+)?): ")
    message(WARNING "${library} comes from no Debian package: Built-Using leaves it out")
    continue()
  endif()
  execute_process(COMMAND ${DPKG_QUERY} --show
                          "--showformat=\${source:Package} (= \${source:Version})"
                          ${CMAKE_MATCH_1}
                  RESULT_VARIABLE failed OUTPUT_VARIABLE source ERROR_QUIET)
  if(NOT failed AND source)
    list(APPEND sources "${source}")
  endif()
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)
list(JOIN sources ", " sources)
set(BUILT_USING "")
if(sources)
  set(BUILT_USING "Built-Using: ${sources}\n")
endif()

execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The size as dpkg-gencontrol counts it: each file in KiB rounded up, and 1 for each directory;
# and the files' checksums, in the order of their names.
file(GLOB_RECURSE files RELATIVE ${root} ${root}/*)
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
list(SORT files)
set(INSTALLED_SIZE 0)
set(md5sums "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${root}/${entry})
    math(EXPR INSTALLED_SIZE "${INSTALLED_SIZE} + 1")
  endif()
endforeach()
foreach(file IN LISTS files)
  file(SIZE ${root}/${file} size)
  math(EXPR INSTALLED_SIZE "${INSTALLED_SIZE} + (${size} + 1023) / 1024")
  file(MD5 ${root}/${file} md5)
  string(APPEND md5sums "${md5}  ${file}\n")
endforeach()

file(MAKE_DIRECTORY ${root}/DEBIAN)
configure_file(${CONTROL} ${root}/DEBIAN/control @ONLY)
file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")

# Modes as Debian's policy has them, whatever the umask of the build and of this run: 0755 for
# directories and programs, 0644 for the rest; and every time the one date.
run(chmod -R u=rwX,go=rX ${root})
run(find ${root} -exec touch -h -d @${SOURCE_DATE_EPOCH} {} +)

set(deb ${OUTPUT_DIR}/contatore_${VERSION}_${ARCHITECTURE}.deb)
file(REMOVE ${deb})
# dpkg-deb takes the times of the ar and tar headers from SOURCE_DATE_EPOCH, and sorts the
# files by name.
run(${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH}
    ${DPKG_DEB} --root-owner-group -Zgzip -z9 --build ${root} ${deb})
message(STATUS "Made ${deb}")
