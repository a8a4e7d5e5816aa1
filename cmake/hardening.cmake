# SPDX-License-Identifier: MIT
# The program is built hardened, the way distributions build their packages: a stack protector,
# checked libc calls, a position-independent executable with ASLR, and relocations bound at start
# and then made read-only. Flags that the build's own CMAKE_CXX_FLAGS already choose (as a
# distribution passes them) are left to that choice. The sanitizer build turns this off: its
# run-time checks do the same work, and the checked libc calls would hide accesses from them.
option(CONTATORE_HARDENING "Build the program with a stack protector, _FORTIFY_SOURCE, PIE and full RELRO" ON)
if(NOT CONTATORE_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

if(WIN32)
  # PE has no RELRO or PIE; its counterparts are ASLR and a non-executable stack and heap, which
  # recent binutils set by default and older ones are asked for here. No stack protector and no
  # _FORTIFY_SOURCE: mingw-w64 has both from libssp, whose start-up code seeds the guard through
  # the crypto provider of ADVAPI32 on every run, which makes a run under wine take twice as long
  # (41 to 77 ms, median on a one-line log) and loads DLLs the program has no other use for.
  check_linker_flag(CXX "LINKER:--dynamicbase,--nxcompat" CONTATORE_LINKER_PE_ASLR)
  if(CONTATORE_LINKER_PE_ASLR)
    target_link_options(contatore PRIVATE "LINKER:--dynamicbase,--nxcompat")
  endif()
  return()
endif()

set(hardened_targets contatore_core contatore_key_bytes contatore_key_event contatore)

if(NOT CMAKE_CXX_FLAGS MATCHES "-f(no-)?stack-protector")
  check_cxx_compiler_flag(-fstack-protector-strong CONTATORE_STACK_PROTECTOR)
  if(CONTATORE_STACK_PROTECTOR)
    foreach(target ${hardened_targets})
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
    endforeach()
  endif()
endif()

# Level 3 where the C library and the compiler have it (glibc 2.34 with GCC 12 or Clang 9), 2
# elsewhere. It needs optimization, so the Debug build goes without; -U first, since some
# compilers define it already.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  set(CMAKE_REQUIRED_FLAGS "-O2")
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
    #define _FORTIFY_SOURCE 3
    #include <cstdio>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error no level 3
    #endif
    int main() { return 0; }]] CONTATORE_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  if(CONTATORE_FORTIFY_3)
    set(fortify_level 3)
  else()
    set(fortify_level 2)
  endif()
  foreach(target ${hardened_targets})
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${fortify_level}>")
  endforeach()
endif()

# A position-independent executable; its static libraries are built position-independent too
# (as -fPIC, which the linker relaxes to direct calls and addresses in the executable).
check_pie_supported(LANGUAGES CXX)
set_property(TARGET ${hardened_targets} PROPERTY POSITION_INDEPENDENT_CODE ON)

# Full RELRO. Binding every import at start costs most of what the hardening adds to a run on a
# short log (see bench/run), since a run without a terminal calls only some of them.
check_linker_flag(CXX "LINKER:-z,relro,-z,now" CONTATORE_LINKER_RELRO_NOW)
if(CONTATORE_LINKER_RELRO_NOW)
  target_link_options(contatore PRIVATE "LINKER:-z,relro,-z,now")
endif()
