#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build, checks what it holds (the program, its README and its
# licence), and runs the program from it once under wine, in a fresh directory and with no
# console.
# usage: zip_test.sh CPACK_CONFIG SCRATCH VERSION WINE
set -eu
config=$1 scratch=$2 version=$3 wine=$4
rm -rf "$scratch"
mkdir -p "$scratch/unpacked" "$scratch/run"
fail() { echo "$*"; exit 1; }

cpack --config "$config" -G ZIP -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
zip=$scratch/contatore-$version-win32.zip
[ -f "$zip" ] || fail "no $zip: $(ls "$scratch")"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip")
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

[ "$(head -c 2 "$top/contatore.exe")" = MZ ] || fail "contatore.exe is no Windows program"
(cd "$scratch/run" && setsid -w "$wine" "$top/contatore.exe" </dev/null >"$scratch/stdout" 2>/dev/null) ||
  fail "exit status $?"
printf "Il programma e' stato eseguito 1 volte\r\n" | cmp -s - "$scratch/stdout" ||
  fail "standard output: $(od -c "$scratch/stdout")"
[ "$(wc -l <"$scratch/run/registro.txt")" = 1 ] || fail "the log has not one line"
