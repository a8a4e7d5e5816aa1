// SPDX-License-Identifier: MIT
// A key string of the terminfo database (terminfo_keys.hpp, written by terminfo_keys.sh).
#pragma once

#include <cstddef>
#include <string_view>

namespace terminfo {

struct Key {
  std::string_view bytes;  // as the terminal sends them, NUL included
  const char* terminal;    // one of the terminals that send it
  const char* capability;  // the key's name there
  int terminals;           // how many terminals send it
};

}  // namespace terminfo
