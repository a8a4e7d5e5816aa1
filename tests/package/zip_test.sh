#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build as its target `zip` does, in a time zone far from UTC,
# checks what it holds (the program as built, its README and its licence) and that every member
# has the date of the packages in UTC, and runs the program from it once under wine, in a fresh
# directory and with no console.
# usage: zip_test.sh PACKAGE_SCRIPT SETTINGS SCRATCH VERSION EPOCH EXE WINE
set -eu
script=$1 settings=$2 scratch=$3 version=$4 epoch=$5 exe=$6 wine=$7
rm -rf "$scratch"
mkdir -p "$scratch/unpacked" "$scratch/run"
fail() { echo "$*"; exit 1; }

# A .zip keeps local times: made at UTC+14, they must still be the date in UTC.
(unset SOURCE_DATE_EPOCH; TZ=UTC-14 cmake -DSETTINGS="$settings" -DOUTPUT_DIR="$scratch" \
   -P "$script" >"$scratch/package.log" 2>&1) || fail "making the .zip failed: $(cat "$scratch/package.log")"
zip=$scratch/contatore-$version-win32.zip
[ -f "$zip" ] || fail "no $zip: $(ls "$scratch")"
# Read back in UTC, each member's time is the packages' date.
(cd "$scratch/unpacked" && TZ=UTC cmake -E tar xf "$zip")
top=$scratch/unpacked/contatore-$version-win32
files=$(cd "$scratch/unpacked" && find . -type f | LC_ALL=C sort)
expected="./contatore-$version-win32/LICENSE.txt
./contatore-$version-win32/README.txt
./contatore-$version-win32/contatore.exe"
[ "$files" = "$expected" ] || fail "files: $files"

# Every line of the README and the licence ends with CR LF, the last one included.
for text in README.txt LICENSE.txt; do
  file=$top/$text
  [ "$(wc -l <"$file")" -gt 10 ] || fail "$text is nearly empty"
  [ -z "$(grep -v "$(printf '\r')\$" "$file" | head -1)" ] || fail "$text has a line without CR LF"
  [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$text does not end with CR LF"
done
grep -q '^MIT License' "$top/LICENSE.txt" || fail "LICENSE.txt: $(head -1 "$top/LICENSE.txt")"

times=$(find "$scratch/unpacked" -type f -exec stat -c %Y {} + | sort -u)
[ "$times" = "$epoch" ] || fail "member times $times, not $epoch ($(TZ=UTC date -d "@$epoch"))"

# The program byte for byte as the build made it: a second strip would stamp it.
cmp -s "$top/contatore.exe" "$exe" || fail "contatore.exe in the .zip is not $exe"
(cd "$scratch/run" && setsid -w "$wine" "$top/contatore.exe" </dev/null >"$scratch/stdout" 2>/dev/null) ||
  fail "exit status $?"
printf "Il programma e' stato eseguito 1 volte\r\n" | cmp -s - "$scratch/stdout" ||
  fail "standard output: $(od -c "$scratch/stdout")"
[ "$(wc -l <"$scratch/run/registro.txt")" = 1 ] || fail "the log has not one line"
