# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, and the packages cpack makes of it: a Debian package of the
# Linux build (the program, its manual page, licence and changelog under /usr) and a .zip of the
# Windows build (contatore.exe beside a README for its user and the licence).
include(GNUInstallDirs)

set(CONTATORE_PACKAGE_CONTACT "contatore developers <contatore@example.org>" CACHE STRING
    "The maintainer named in the packages")

if(WIN32)
  install(TARGETS contatore RUNTIME DESTINATION .)
  # For the person who runs the program, with the line ends Windows editors expect.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${PROJECT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
else()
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

  # The page names the project's version in its footer.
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
Copyright: 2026 the contatore authors
License: MIT

License: MIT
 ${licence}
" @ONLY)

  add_custom_target(documentation ALL DEPENDS ${contatore.1_installed} ${changelog_installed})
  install(FILES ${contatore.1_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${changelog_installed}
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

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
