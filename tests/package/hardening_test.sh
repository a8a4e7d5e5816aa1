#!/bin/sh
# SPDX-License-Identifier: MIT
# The hardening as a distribution's checker sees it in the built program: position-independent,
# relocations bound at start and then read-only, a stack protector, and checked libc calls.
# usage: hardening_test.sh PROGRAM [WINDOWS_EXE OBJDUMP]
set -eu
program=$1
status=0
fail() { echo "$*"; status=1; }

dynamic=$(readelf -d "$program")
echo "$dynamic" | grep -Eq '\(FLAGS\) +.*BIND_NOW' || fail "no BIND_NOW: not linked with -z now"
echo "$dynamic" | grep -Eq '\(FLAGS_1\) +Flags: .*PIE' || fail "not a position-independent executable"
readelf -lW "$program" | grep -q GNU_RELRO || fail "no GNU_RELRO segment: not linked with -z relro"
symbols=$(readelf --dyn-syms -W "$program")
echo "$symbols" | grep -q '__stack_chk_fail' || fail "no stack protector (__stack_chk_fail)"
echo "$symbols" | grep -Eq '__[a-z_]+_chk(@|$| )' ||
  fail "no checked libc call (__*_chk): built without _FORTIFY_SOURCE?"

if [ $# -ge 3 ]; then
  # PE: ASLR and DEP, which is what Windows has of the above.
  headers=$("$3" -p "$2")
  echo "$headers" | grep -q DYNAMIC_BASE || fail "$2: no DYNAMIC_BASE (ASLR)"
  echo "$headers" | grep -q NX_COMPAT || fail "$2: no NX_COMPAT (DEP)"
fi
exit $status
