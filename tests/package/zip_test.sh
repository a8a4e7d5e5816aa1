#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build, checks what it holds, and runs the program from it once
# under wine, in a fresh directory and with no console.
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
files=$(cd "$scratch/unpacked" && find . -type f | sort)
expected="./contatore-$version-win32/README.txt
./contatore-$version-win32/contatore.exe"
[ "$files" = "$expected" ] || fail "files: $files"

# Every line of the README ends with CR LF, the last one included.
readme=$top/README.txt
[ "$(wc -l <"$readme")" -gt 10 ] || fail "README.txt is nearly empty"
[ -z "$(grep -v "$(printf '\r')\$" "$readme" | head -1)" ] || fail "README.txt has a line without CR LF"
[ "$(tail -c 2 "$readme" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "README.txt does not end with CR LF"

[ "$(head -c 2 "$top/contatore.exe")" = MZ ] || fail "contatore.exe is no Windows program"
(cd "$scratch/run" && setsid -w "$wine" "$top/contatore.exe" </dev/null >"$scratch/stdout" 2>/dev/null) ||
  fail "exit status $?"
printf "Il programma e' stato eseguito 1 volte\r\n" | cmp -s - "$scratch/stdout" ||
  fail "standard output: $(od -c "$scratch/stdout")"
[ "$(wc -l <"$scratch/run/registro.txt")" = 1 ] || fail "the log has not one line"
