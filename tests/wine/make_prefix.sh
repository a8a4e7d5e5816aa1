#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a wine prefix for the Windows tests at $1, with the settings of wine.env beside this
# script. As root it also makes "$1-unprivileged", owned by the ordinary user that the
# file-permission cases run as (wine uses only a prefix owned by the user running it), unless
# --alone follows or that user cannot reach the prefix's directory.
set -eu
prefix=$1
set -a
. "$(dirname "$0")/wine.env"
set +a
# No window: the prefix is made without any X server, whatever the caller's display.
unset DISPLAY
WINEPREFIX=$prefix wineboot --init
WINEPREFIX=$prefix wineserver -w
as_unprivileged() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
if [ "${2:-}" != --alone ] && [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  # A build in a home only its owner may enter is closed to that user: no prefix, and the
  # file-permission cases of the Windows build skip, saying so.
  if ! as_unprivileged test -x "$(dirname "$prefix")"; then
    echo "no wine prefix for uid 65534: a directory above $prefix is closed to it"
    exit 0
  fi
  mkdir -p "$prefix-unprivileged"
  chown 65534:65534 "$prefix-unprivileged"
  as_unprivileged env WINEPREFIX="$prefix-unprivileged" sh -c 'wineboot --init && wineserver -w'
fi
