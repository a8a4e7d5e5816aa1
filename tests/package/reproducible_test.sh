#!/bin/sh
# SPDX-License-Identifier: MIT
# The packages come out the same wherever and whenever they are made: the .deb (and the .zip,
# where the Windows build is beside this one) of the suite's own build are compared byte for
# byte with those of a fresh build of the same sources, made in a directory of another name,
# under the other of the umasks 022 and 002, in another time zone and language, and with the
# clock three days ahead (faketime, where it is installed).
# usage: reproducible_test.sh SOURCE_DIR SCRATCH DEB_SETTINGS ZIP_SETTINGS|- CMAKE_ARGUMENT...
set -eu
source_dir=$1 scratch=$2 deb_settings=$3 zip_settings=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch/suite"
fail() { echo "$*"; exit 1; }

# The suite's own build, packaged here.
(
  cd "$scratch/suite"
  cmake -DSETTINGS="$deb_settings" -DOUTPUT_DIR="$scratch/suite" \
    -P "$source_dir/cmake/package_deb.cmake" >deb.log 2>&1 || fail "deb: $(cat deb.log)"
  if [ "$zip_settings" != - ]; then
    cmake -DSETTINGS="$zip_settings" -DOUTPUT_DIR="$scratch/suite" \
      -P "$source_dir/cmake/package_zip.cmake" >zip.log 2>&1 || fail "zip: $(cat zip.log)"
  fi
)

# The fresh build, in its own world.
fresh=$scratch/elsewhere/at/a/longer/path
mkdir -p "$fresh"
if [ "$(umask)" = 0002 ]; then other_umask=022; else other_umask=002; fi
clock=""
if command -v faketime >/dev/null; then
  clock="faketime -f +3d"
else
  echo "faketime is not installed (package faketime): the clock is not moved"
fi
(
  umask "$other_umask"
  unset SOURCE_DATE_EPOCH LC_ALL
  export TZ=XST+11 LANG=it_IT.UTF-8 LANGUAGE=it
  cd "$fresh"
  $clock cmake -S "$source_dir" -B native -DCONTATORE_TESTS=OFF "$@" >native.log 2>&1 &&
    $clock cmake --build native --target deb --parallel 4 >>native.log 2>&1 ||
    fail "the fresh native build: $(tail -20 native.log)"
  if [ "$zip_settings" != - ]; then
    $clock cmake -S "$source_dir" -B windows -DCONTATORE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/i686-w64-mingw32.cmake" \
      >windows.log 2>&1 &&
      $clock cmake --build windows --target zip --parallel 4 >>windows.log 2>&1 ||
      fail "the fresh Windows build: $(tail -20 windows.log)"
  fi
)

status=0
compare() {
  if [ $# != 2 ] || [ ! -f "$1" ] || [ ! -f "$2" ]; then
    echo "expected one package in each build, found: $*"
    status=1
  elif ! cmp -s "$1" "$2"; then
    echo "the packages differ: $(cmp "$1" "$2" 2>&1 | head -1)"
    status=1
  fi
}
compare "$scratch/suite"/*.deb "$fresh/native"/*.deb
if [ "$zip_settings" != - ]; then
  compare "$scratch/suite"/*.zip "$fresh/windows"/*.zip
fi
exit $status
