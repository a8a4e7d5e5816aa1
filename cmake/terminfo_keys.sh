#!/bin/sh
# Writes the key strings of every terminal in the installed terminfo database as a C++ header:
# each k* string capability that infocmp lists, the extended ones too, except kmous, which is
# only the start of a mouse report. Each distinct string appears once, with how many terminals
# send it and one of them. It runs when the tests are built, so that a test built for another
# platform, which cannot run infocmp where it runs, carries the database's keys with it.
#
# usage: terminfo_keys.sh OUTPUT
set -u
output=$1

list_keys() {
  command -v toe >/dev/null 2>&1 && command -v infocmp >/dev/null 2>&1 || return 0
  # infocmp -E writes each string as a C string literal, ready to be copied.
  toe -a 2>/dev/null | cut -f1 | tr -d ' ' | sort -u | while read -r name; do
    [ -n "$name" ] || continue
    printf '### %s\n' "$name"
    infocmp -x -E "$name" 2>/dev/null |
      sed -n 's/^static char .*_s_\(k[A-Za-z0-9]*\) *\[\] = \(".*"\);$/\1 \2/p'
  done
}

list_keys | awk '
  /^### / { terminal = $2; ++terminals; next }
  {
    capability = $1
    if (capability == "kmous") next
    literal = substr($0, length(capability) + 2)
    ++strings
    if (!(literal in count)) {
      order[++distinct] = literal
      example[literal] = terminal
      example_capability[literal] = capability
    }
    if (!((literal, terminal) in sent)) {
      sent[literal, terminal] = 1
      ++count[literal]
    }
  }
  END {
    print "// Generated when the tests are built, from the installed terminfo database."
    print "#pragma once"
    print ""
    print "#include <vector>"
    print ""
    print "#include \"terminfo_key.hpp\""
    print ""
    print "namespace terminfo {"
    print ""
    printf "inline constexpr int kTerminals = %d;\n", terminals
    printf "inline constexpr int kStrings = %d;\n", strings
    print "inline const std::vector<Key> kKeys = {"
    for (i = 1; i <= distinct; ++i) {
      literal = order[i]
      printf "    {%s, \"%s\", \"%s\", %d},\n", literal, example[literal], example_capability[literal], count[literal]
    }
    print "};"
    print ""
    print "}  // namespace terminfo"
  }' > "$output.tmp" && mv "$output.tmp" "$output"
