#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the Debian package of this build as its target `deb` does, under the umask of Debian's
# user-private groups, checks its fields, files, modes and times and has lintian check it as a
# distribution would, unpacks it into a scratch root and runs the program from there once, in a
# fresh directory and with no terminal. Then makes it with SOURCE_DATE_EPOCH set, which sets its
# times, and without dpkg-shlibdeps, which must make no package at all.
# usage: deb_test.sh PACKAGE_SCRIPT SETTINGS SCRATCH VERSION EPOCH changelog|environment CHANGELOG
set -eu
script=$1 settings=$2 scratch=$3 version=$4 epoch=$5 epoch_from=$6 changelog=$7
rm -rf "$scratch"
mkdir -p "$scratch/run"
fail() { echo "$*"; exit 1; }
umask 002

# package OUTPUT_DIR [-DNAME=VALUE...]: the .deb, made into OUTPUT_DIR
package() {
  output=$1
  shift
  mkdir -p "$output"
  cmake -DSETTINGS="$settings" -DOUTPUT_DIR="$output" "$@" -P "$script" >"$output.log" 2>&1
}
# The times of the ar members, then of every file and directory in the data.
times_in() {
  TZ=UTC ar tv "$1" | awk '{ print $4, $5, $6, $7 }' | sort -u
  dpkg-deb --fsys-tarfile "$1" | TZ=UTC tar -tv --full-time | awk '{ print $4, $5 }' | sort -u
}

(unset SOURCE_DATE_EPOCH; package "$scratch/made") || fail "making the .deb failed: $(cat "$scratch/made.log")"
set -- "$scratch/made"/*.deb
[ $# = 1 ] && [ -f "$1" ] || fail "expected one .deb in $scratch/made, found: $*"
deb=$1

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = contatore ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
# The C library alone, at the version the binary's symbols need.
field Depends | grep -Eqx 'libc6 \(>= [0-9][0-9.]*\)' || fail "Depends: $(field Depends)"

# The C++ runtime and libgcc are linked in: the GCC sources they came from, at their version.
field Built-Using | grep -Eqx 'gcc-[0-9]+ \(= [0-9][^ )]*\)' || fail "Built-Using: $(field Built-Using)"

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

# Modes as Debian's policy has them under any umask, root as owner, and every time the one date:
# the release date of the newest version in CHANGELOG.md, unless configure saw SOURCE_DATE_EPOCH.
modes=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '{ print $1, $2, $NF }')
expected_modes='drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/contatore
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/contatore/
-rw-r--r-- root/root ./usr/share/doc/contatore/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/contatore/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/contatore.1.gz'
[ "$modes" = "$expected_modes" ] || fail "modes and owners: $modes"
if [ "$epoch_from" = changelog ]; then
  released=$(sed -n 's/^## \[[^]]*\] - \([0-9-]*\)$/\1/p' "$changelog" | head -1)
  [ "$epoch" = "$(date -u -d "$released" +%s)" ] || fail "the packages' date is not $released"
fi
expected_times="$(TZ=UTC date -d "@$epoch" '+%b %-d %H:%M %Y')
$(TZ=UTC date -d "@$epoch" '+%F %T')"
[ "$(times_in "$deb")" = "$expected_times" ] || fail "times: $(times_in "$deb"), not $expected_times"

# SOURCE_DATE_EPOCH, where the builder sets it, comes first.
(SOURCE_DATE_EPOCH=1800000000 package "$scratch/dated") ||
  fail "making the .deb with SOURCE_DATE_EPOCH failed: $(cat "$scratch/dated.log")"
[ "$(times_in "$scratch/dated"/*.deb)" = "Jan 15 08:00 2027
2027-01-15 08:00:00" ] || fail "times with SOURCE_DATE_EPOCH=1800000000: $(times_in "$scratch/dated"/*.deb)"

# Without dpkg-shlibdeps there would be no Depends: no package, and a message naming dpkg-dev.
if package "$scratch/no-dpkg-dev" -DDPKG_SHLIBDEPS=DPKG_SHLIBDEPS-NOTFOUND; then
  fail "a .deb was made without dpkg-shlibdeps"
fi
grep -q 'install the Debian package dpkg-dev' "$scratch/no-dpkg-dev.log" ||
  fail "without dpkg-shlibdeps: $(cat "$scratch/no-dpkg-dev.log")"
[ -z "$(ls "$scratch/no-dpkg-dev")" ] || fail "without dpkg-shlibdeps it left: $(ls "$scratch/no-dpkg-dev")"
