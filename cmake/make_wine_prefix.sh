#!/bin/sh
# Makes the wine prefix the Windows tests run in, at $1. As root it also makes "$1-unprivileged",
# owned by the ordinary user that the file-permission cases run as: wine uses only a prefix
# owned by the user running it.
set -eu
prefix=$1
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$prefix wineboot --init
WINEPREFIX=$prefix wineserver -w
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$prefix-unprivileged"
  chown 65534:65534 "$prefix-unprivileged"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env WINEPREFIX="$prefix-unprivileged" sh -c 'wineboot --init && wineserver -w'
fi
