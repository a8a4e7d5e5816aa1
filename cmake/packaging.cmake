# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, and the packages cpack makes of it: a Debian package of the
# Linux build (the program and its manual page under /usr) and a .zip of the Windows build
# (contatore.exe beside a README for its user).
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS contatore RUNTIME DESTINATION .)
  # For the person who runs the program, with the line ends Windows editors expect.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
else()
  install(TARGETS contatore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(manual ${PROJECT_SOURCE_DIR}/man/contatore.1)
  find_program(CONTATORE_GZIP gzip)
  if(CONTATORE_GZIP)
    # Compressed, as man-db reads it and Debian's policy asks; -n leaves out the name and the
    # time, so the same page always gives the same bytes.
    set(manual ${PROJECT_BINARY_DIR}/contatore.1.gz)
    add_custom_command(OUTPUT ${manual}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/contatore.1 ${PROJECT_BINARY_DIR}/contatore.1
      COMMAND ${CONTATORE_GZIP} -9nf ${PROJECT_BINARY_DIR}/contatore.1
      DEPENDS ${PROJECT_SOURCE_DIR}/man/contatore.1
      VERBATIM)
    add_custom_target(manual ALL DEPENDS ${manual})
  endif()
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CONTATORE_PACKAGE_CONTACT "contatore developers <contatore@example.org>" CACHE STRING
    "The maintainer named in the packages")
set(CPACK_PACKAGE_NAME contatore)
set(CPACK_PACKAGE_VENDOR "contatore developers")
set(CPACK_PACKAGE_CONTACT "${CONTATORE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console program that counts how many times it has been run")
set(CPACK_PACKAGE_DESCRIPTION [[
Each run appends the local date and time to registro.txt in the current
directory, prints how many lines that log holds, and waits for one key
at the terminal.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "contatore-${PROJECT_VERSION}-win32")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # dpkg-shlibdeps reads the libraries the binary needs (the C library alone) and their versions.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
