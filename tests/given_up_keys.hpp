// SPDX-License-Identifier: MIT
// The old keys of the terminfo table (terminfo_keys.hpp) that the pause gives up, as the manual
// lists them: each runs three bytes or more past the present-day key it starts with, a control
// character or Escape and a character, so that such a key and a command as short as "ls" and
// Enter, sent in one write, would be as long. Sent alone, each is taken as that present-day key,
// and its rest is left for the shell.
#pragma once

#include <cstddef>
#include <string_view>

#include "terminfo_key.hpp"

namespace terminfo {

struct GivenUp {
  std::string_view terminal;      // as the terminfo table names it for the key string
  std::string_view capabilities;  // each followed by a space
};

inline constexpr GivenUp kGivenUp[] = {
    {"emu", "knp kpp kfnd "},
    {"ha8686", "kf1 kf2 kf3 kf4 kf12 kf13 kf14 kf15 kf16 "},
    {"hds200",
     "kf1 kf2 kf3 kf4 kf5 kf6 kf7 kf8 kf9 kf10 kf11 kf12 kf17 kf18 kf19 kf20 kf21 kf22 kf23 "
     "kf31 kf32 kf33 kf34 kf35 kf36 kf37 kf38 kf39 kf40 kf41 kf42 kf47 kf48 kf49 kf50 kf51 "
     "kf52 kf53 "},
    {"ncr160vppp", "kf21 "},
    {"ncr160wy60pp", "kcbt "},
    {"ti928", "kend "},
    {"tvi921", "kdl1 "},
    {"tvi92D", "kdl1 kil1 "},
    {"vi300", "kf1 kf2 kf3 kf4 kf5 kf6 kf7 kf8 kf9 "},
};
inline constexpr int kGivenUpCount = 65;

inline bool is_given_up(const Key& key) {
  for (const GivenUp& given_up : kGivenUp) {
    if (given_up.terminal != key.terminal) continue;
    const std::string_view name = key.capability;
    for (std::size_t at = given_up.capabilities.find(name); at != std::string_view::npos;
         at = given_up.capabilities.find(name, at + 1)) {
      const bool starts = at == 0 || given_up.capabilities[at - 1] == ' ';
      if (starts && given_up.capabilities[at + name.size()] == ' ') return true;
    }
  }
  return false;
}

// How much of a given-up key the pause takes: the present-day key it starts with.
inline std::size_t present_day_part(std::string_view key) {
  return key[0] == '\x1b' ? 2 : 1;
}

}  // namespace terminfo
