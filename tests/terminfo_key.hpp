// A key string of the terminfo database, as the build found it there (terminfo_keys.hpp, made by
// cmake/terminfo_keys.sh).
#pragma once

namespace terminfo {

struct Key {
  const char* bytes;
  const char* terminal;    // one of the terminals that send it
  const char* capability;  // the key's name there
  int terminals;           // how many terminals send it
};

}  // namespace terminfo
