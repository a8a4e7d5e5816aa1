#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a wine prefix for the Windows tests at $1, with the settings of wine.env beside this
# script. As root it also makes "$1-unprivileged", owned by the ordinary user that the
# file-permission cases run as (wine uses only a prefix owned by the user running it), unless
# --alone follows.
set -eu
prefix=$1
set -a
. "$(dirname "$0")/wine.env"
set +a
# No window: the prefix is made without any X server, whatever the caller's display.
unset DISPLAY
WINEPREFIX=$prefix wineboot --init
WINEPREFIX=$prefix wineserver -w
if [ "${2:-}" != --alone ] && [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$prefix-unprivileged"
  chown 65534:65534 "$prefix-unprivileged"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env WINEPREFIX="$prefix-unprivileged" sh -c 'wineboot --init && wineserver -w'
fi
