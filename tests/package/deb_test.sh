#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the Debian package of this build, checks its fields and files and has lintian check it as
# a distribution would, unpacks it into a scratch root and runs the program from there once, in
# a fresh directory and with no terminal.
# usage: deb_test.sh CPACK_CONFIG SCRATCH VERSION
set -eu
config=$1 scratch=$2 version=$3
rm -rf "$scratch"
mkdir -p "$scratch/run"
fail() { echo "$*"; exit 1; }

cpack --config "$config" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
set -- "$scratch"/*.deb
[ $# = 1 ] && [ -f "$1" ] || fail "expected one .deb in $scratch, found: $*"
deb=$1

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = contatore ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
# The C library alone, at the version the binary's symbols need.
field Depends | grep -Eqx 'libc6 \(>= [0-9][0-9.]*\)' || fail "Depends: $(field Depends)"

files=$(dpkg-deb --contents "$deb" | awk '$NF !~ /\/$/ { print $NF }' | sort)
expected='./usr/bin/contatore
./usr/share/doc/contatore/changelog.gz
./usr/share/doc/contatore/copyright
./usr/share/man/man1/contatore.1.gz'
[ "$files" = "$expected" ] || fail "files: $files"

# Clean at error and warning level, as a distribution's archive takes a package. Root gets a
# remark from lintian on standard error, which is no finding.
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 ||
  fail "lintian: $(cat "$scratch/lintian.log")"

dpkg -x "$deb" "$scratch/root"
program=$scratch/root/usr/bin/contatore
[ -x "$program" ] || fail "$program is not executable"
# setsid: a session of its own, so there is no terminal to wait at.
(cd "$scratch/run" && setsid -w "$program" </dev/null >"$scratch/stdout" 2>"$scratch/stderr") ||
  fail "exit status $?"
printf "Il programma e' stato eseguito 1 volte\n" | cmp -s - "$scratch/stdout" ||
  fail "standard output: $(cat "$scratch/stdout")"
[ ! -s "$scratch/stderr" ] || fail "standard error: $(cat "$scratch/stderr")"
[ "$(wc -l <"$scratch/run/registro.txt")" = 1 ] || fail "the log has not one line"
grep -Eq '^[0-9]{1,2}-[0-9]{1,2}-[0-9]{4}  [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}'"$(printf '\r')"'$' \
  "$scratch/run/registro.txt" || fail "the record: $(od -c "$scratch/run/registro.txt")"

# The licence, in the form Debian's tools read; the changelog, newest entry this version's.
copyright=$scratch/root/usr/share/doc/contatore/copyright
head -1 "$copyright" | grep -q '^Format: .*copyright-format/1.0/$' || fail "copyright: $(head -3 "$copyright")"
grep -qx 'License: MIT' "$copyright" || fail "copyright names no MIT licence"
grep -q '^ THE SOFTWARE IS PROVIDED "AS IS"' "$copyright" || fail "copyright lacks the licence's text"
newest=$(gzip -dc "$scratch/root/usr/share/doc/contatore/changelog.gz" | head -1)
[ "$newest" = "contatore ($version) unstable; urgency=medium" ] || fail "changelog.gz begins: $newest"

# The installed page as man shows it.
page=$scratch/root/usr/share/man/man1/contatore.1.gz
MANWIDTH=80 man -l "$page" >"$scratch/man.txt" 2>"$scratch/man.err" </dev/null ||
  fail "man -l failed: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man -l: $(cat "$scratch/man.err")"
grep -q 'contatore - count how many times the program has been run' "$scratch/man.txt" ||
  fail "man -l shows no NAME line: $(head "$scratch/man.txt")"
