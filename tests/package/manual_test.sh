#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual page formats with no warning from either formatter nor from man, and names this
# version.
# usage: manual_test.sh PAGE VERSION
set -eu
page=$1 version=$2
status=0
warnings=$(groff -man -ww -z "$page" 2>&1) || status=1
[ -z "$warnings" ] || { printf 'groff:\n%s\n' "$warnings"; status=1; }
warnings=$(mandoc -T lint -W style "$page" 2>&1) || status=1
[ -z "$warnings" ] || { printf 'mandoc:\n%s\n' "$warnings"; status=1; }
warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null </dev/null) || status=1
[ -z "$warnings" ] || { printf 'man:\n%s\n' "$warnings"; status=1; }
grep -q "^\.TH CONTATORE 1 [^ ]* \"contatore $version\"" "$page" ||
  { echo "the .TH line does not name contatore $version"; status=1; }
exit $status
