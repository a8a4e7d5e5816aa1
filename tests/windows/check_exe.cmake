# SPDX-License-Identifier: MIT
# Builds contatore.exe twice from the same sources, as the `windows` preset does but in two
# fresh directories at different paths, and checks that both give the bytes of the suite's own
# build, that it is stripped and at most 48 KiB, what its PE header says, and that it carries
# its manifest and the version information of the project's version.
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DBUILT=.../contatore.exe -DOBJDUMP=... -DVERSION=...
#         -P this
foreach(variable SOURCE_DIR SCRATCH_DIR BUILT OBJDUMP VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_exe.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH_DIR})
set(builds ${SCRATCH_DIR}/one ${SCRATCH_DIR}/a/longer/path/two)
foreach(dir IN LISTS builds)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir}
      -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchains/i686-w64-mingw32.cmake
      -DCMAKE_BUILD_TYPE=Release -DCONTATORE_TESTS=OFF
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --target contatore --parallel 4
                    OUTPUT_QUIET RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "building contatore.exe in ${dir} failed")
  endif()
endforeach()

list(GET builds 0 one)
list(GET builds 1 two)
file(SHA256 ${one}/contatore.exe one_hash)
file(SHA256 ${two}/contatore.exe two_hash)
file(SHA256 ${BUILT} built_hash)
if(NOT one_hash STREQUAL two_hash)
  message(FATAL_ERROR "two builds in two directories differ:\n"
    "  ${one}/contatore.exe ${one_hash}\n  ${two}/contatore.exe ${two_hash}")
endif()
if(NOT built_hash STREQUAL one_hash)
  message(FATAL_ERROR "the suite's build differs from a build of the windows preset:\n"
    "  ${BUILT} ${built_hash}\n  ${one}/contatore.exe ${one_hash}")
endif()

file(SIZE ${BUILT} size)
if(size GREATER 49152)
  message(FATAL_ERROR "contatore.exe is ${size} bytes, more than 48 KiB")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${OBJDUMP} -h -p ${BUILT}
                OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${BUILT}")
endif()
if(headers MATCHES "\\.debug|\\.stab")
  message(FATAL_ERROR "contatore.exe has debug sections")
endif()
if(NOT headers MATCHES "symbols stripped")
  message(FATAL_ERROR "contatore.exe has a symbol table")
endif()
if(NOT headers MATCHES "\nTime/Date[ \t]+Thu Jan  1 00:00:00 1970\n")
  message(FATAL_ERROR "the PE header has a time stamp")
endif()
# Windows 2000 for the loader.
foreach(field MajorOSystemVersion=5 MinorOSystemVersion=0 MajorSubsystemVersion=5
              MinorSubsystemVersion=0)
  string(REPLACE "=" ";" field ${field})
  list(GET field 0 name)
  list(GET field 1 value)
  if(NOT headers MATCHES "\n${name}[ \t]+0*${value}\n")
    message(FATAL_ERROR "the PE header's ${name} is not ${value}")
  endif()
endforeach()
# The resources: a manifest (type 24) and a version resource (type 16), one of each.
string(CONCAT resources "The .rsrc Resource Directory section:\n[^\n]*IDs: 2\n"
                       "[^\n]*Entry: ID: 0x000010,.*\n[^\n]*Entry: ID: 0x000018,")
if(NOT headers MATCHES "${resources}")
  message(FATAL_ERROR "contatore.exe lacks its version resource or its manifest")
endif()
file(STRINGS ${BUILT} manifest REGEX "requestedExecutionLevel|supportedOS|assemblyIdentity")
string(JOIN "\n" manifest ${manifest})
foreach(expected
    "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
    "<assemblyIdentity type=\"win32\" name=\"contatore\" version=\"${VERSION}.0\""
    "<supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>"   # Vista
    "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>")  # 10 and 11
  string(FIND "${manifest}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the manifest lacks ${expected}; it has:\n${manifest}")
  endif()
endforeach()
# The version's texts, in UTF-16 as the resource holds them, each name just before its value.
file(STRINGS ${BUILT} texts ENCODING UTF-16LE)
string(REPLACE "." "[.]" version_pattern "${VERSION}")
# The copyright as LICENSE states it.
file(STRINGS ${SOURCE_DIR}/LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "[][().*+?^$\\]" "[\\0]" copyright_pattern "${copyright}")
foreach(field "ProductName=contatore" "FileVersion=${version_pattern}"
              "ProductVersion=${version_pattern}" "OriginalFilename=contatore[.]exe"
              "FileDescription=Conta quante volte"
              "LegalCopyright=${copyright_pattern}")
  string(REPLACE "=" "[;\n]" pattern "${field}")
  if(NOT "${texts}" MATCHES "${pattern}")
    message(FATAL_ERROR "the version information lacks ${field}")
  endif()
endforeach()
message(STATUS "contatore.exe: ${size} bytes, stripped, the same in every build: ${one_hash}")
