# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, and the packages made of it: a Debian package of the Linux
# build (the program, its manual page, licence and changelog under /usr), target `deb`, and a
# .zip of the Windows build (contatore.exe beside a README for its user and the licence), target
# `zip`. Both come out the same, byte for byte, wherever and whenever they are made: see
# cmake/package_deb.cmake and cmake/package_zip.cmake.
include(GNUInstallDirs)

set(CONTATORE_PACKAGE_CONTACT "contatore developers <contatore@example.org>" CACHE STRING
    "The maintainer named in the packages")

# The one date of the packages and the manual page: SOURCE_DATE_EPOCH where the builder sets it,
# as distributions do, else midnight UTC of the release date of the newest version in
# CHANGELOG.md, the project's version (cmake/debian_changelog.cmake checks that it is).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md newest REGEX "^## \\[" LIMIT_COUNT 1)
if(NOT newest MATCHES "^## \\[[^]]+\\] - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md: the newest version has no date of the form YYYY-MM-DD: "
                      "${newest}")
endif()
set(release_year ${CMAKE_MATCH_1})
math(EXPR release_month "${CMAKE_MATCH_2}")
math(EXPR release_day "${CMAKE_MATCH_3}")
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(CONTATORE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  # Days since 1970-01-01 of a date of the Gregorian calendar, counted from March so that the
  # leap day comes last in its year.
  set(year ${release_year})
  if(release_month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR month_from_march "(${release_month} + 9) % 12")
  math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${release_day} - 1")
  math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${day_of_year} - 719468")
  math(EXPR CONTATORE_SOURCE_DATE_EPOCH "${days} * 86400")
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH from the environment, the date given here.
set(builder_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${CONTATORE_SOURCE_DATE_EPOCH})
string(TIMESTAMP CONTATORE_RELEASE_DATE "%Y-%m-%d" UTC)
if(builder_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${builder_epoch}")
endif()

# Packages are made by scripts that cmake runs, with what configure found here, written to a
# file of settings that the script reads; a -D on the script's command line comes first.
function(package_target target script settings)
  set(text "# What configure found for ${script}; a -D given to cmake comes first.\n")
  foreach(setting BUILD_DIR=${PROJECT_BINARY_DIR} VERSION=${PROJECT_VERSION}
                  SOURCE_DATE_EPOCH=${CONTATORE_SOURCE_DATE_EPOCH} ${ARGN})
    string(FIND "${setting}" "=" equals)
    string(SUBSTRING "${setting}" 0 ${equals} name)
    math(EXPR equals "${equals} + 1")
    string(SUBSTRING "${setting}" ${equals} -1 value)
    string(APPEND text "if(NOT DEFINED ${name})\n  set(${name} [==[${value}]==])\nendif()\n")
  endforeach()
  file(WRITE ${settings} "${text}")
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${settings} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/${script}
    VERBATIM)
endfunction()

if(WIN32)
  install(TARGETS contatore RUNTIME DESTINATION .)
  # For the person who runs the program, with the line ends Windows editors expect.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)

  # The .zip holds contatore.exe as the build made it: already stripped and without a time
  # stamp, which a second strip would write into it again.
  find_program(CONTATORE_ZIP zip)
  if(NOT CONTATORE_ZIP)
    message(STATUS "The .zip needs zip (Debian package zip), which this machine lacks")
  endif()
  package_target(zip package_zip.cmake ${PROJECT_BINARY_DIR}/zip/settings.cmake
                 ZIP=${CONTATORE_ZIP})
  add_dependencies(zip contatore)
  return()
endif()

install(TARGETS contatore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(CMAKE_OBJCOPY)
  # A stripped install leaves out the compilers' names too, as distributions' packages do.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/contatore\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
find_program(CONTATORE_GZIP gzip)

# The manual page, the licence in the machine-readable form that Debian's tools read, and the
# changelog in Debian's form, made from man/, LICENSE and CHANGELOG.md. Compressed where
# there is gzip, as man-db reads them and Debian's policy asks; -n leaves out the name and the
# time, so the same text always gives the same bytes.
function(contatore_compressed name)
  if(CONTATORE_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}.gz
      COMMAND ${CONTATORE_GZIP} -9nc ${PROJECT_BINARY_DIR}/${name} > ${PROJECT_BINARY_DIR}/${name}.gz
      DEPENDS ${PROJECT_BINARY_DIR}/${name})
    set(${name}_installed ${PROJECT_BINARY_DIR}/${name}.gz PARENT_SCOPE)
  else()
    set(${name}_installed ${PROJECT_BINARY_DIR}/${name} PARENT_SCOPE)
  endif()
endfunction()

# The page names the project's version and the release date in its header and footer.
configure_file(${PROJECT_SOURCE_DIR}/man/contatore.1.in ${PROJECT_BINARY_DIR}/contatore.1 @ONLY)
contatore_compressed(contatore.1)

add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
          -DOUTPUT=${PROJECT_BINARY_DIR}/changelog -DVERSION=${PROJECT_VERSION}
          "-DMAINTAINER=${CONTATORE_PACKAGE_CONTACT}"
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  VERBATIM)
contatore_compressed(changelog)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
# In the licence's paragraph each line is one space in, and an empty line is a lone dot.
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: contatore
Upstream-Contact: ${CONTATORE_PACKAGE_CONTACT}

Files: *
Copyright: ${CONTATORE_COPYRIGHT_HOLDERS}
License: MIT

License: MIT
 ${licence}
" @ONLY)

add_custom_target(documentation ALL DEPENDS ${contatore.1_installed} ${changelog_installed})
install(FILES ${contatore.1_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${changelog_installed}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package's control file but for what is read from the staged files (its Depends,
# its size, the sources built into it).
file(WRITE ${PROJECT_BINARY_DIR}/deb/control.in "\
Package: contatore
Version: ${PROJECT_VERSION}
Architecture: @ARCHITECTURE@
Maintainer: ${CONTATORE_PACKAGE_CONTACT}
Installed-Size: @INSTALLED_SIZE@
Depends: @DEPENDS@
@BUILT_USING@Section: utils
Priority: optional
Description: console program that counts how many times it has been run
 Each run appends the local date and time to registro.txt in the current
 directory, prints how many lines that log holds, and waits for one key
 at the terminal.
")

# The program carries the C++ runtime and libgcc's helpers, linked statically; Built-Using names
# the Debian sources they came from, as the libraries that the compiler links.
set(static_libraries "")
foreach(library libstdc++.a libgcc.a libgcc_eh.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
    list(APPEND static_libraries ${path})
  endif()
endforeach()
list(JOIN static_libraries "," static_libraries)

find_program(CONTATORE_DPKG dpkg)
find_program(CONTATORE_DPKG_QUERY dpkg-query)
find_program(CONTATORE_DPKG_DEB dpkg-deb)
find_program(CONTATORE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CONTATORE_DPKG_SHLIBDEPS)
  message(STATUS "The .deb needs dpkg-shlibdeps (Debian package dpkg-dev), which this machine "
                 "lacks")
endif()
package_target(deb package_deb.cmake ${PROJECT_BINARY_DIR}/deb/settings.cmake
  CONTROL=${PROJECT_BINARY_DIR}/deb/control.in DPKG=${CONTATORE_DPKG}
  DPKG_QUERY=${CONTATORE_DPKG_QUERY} DPKG_DEB=${CONTATORE_DPKG_DEB}
  DPKG_SHLIBDEPS=${CONTATORE_DPKG_SHLIBDEPS} STATIC_LIBRARIES=${static_libraries})
add_dependencies(deb contatore documentation)
