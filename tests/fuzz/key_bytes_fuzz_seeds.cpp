// SPDX-License-Identifier: MIT
// Writes the seeds of the key reader's fuzzer into a directory: each key string of the terminfo
// table, once for each way its bytes may arrive.
#include <cstdio>
#include <string>

#include "terminfo_keys.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: key_bytes_fuzz_seeds DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  int written = 0;
  for (const terminfo::Key& key : terminfo::kKeys) {
    for (const char mode : {'\x00', '\x01', '\x02', '\x83'}) {
      const std::string path = directory + "/" + std::to_string(written++);
      std::FILE* file = std::fopen(path.c_str(), "wb");
      if (file == nullptr) {
        std::perror(path.c_str());
        return 1;
      }
      const std::string seed = mode + std::string(key.bytes);
      const bool ok = std::fwrite(seed.data(), 1, seed.size(), file) == seed.size();
      if (std::fclose(file) != 0 || !ok) {
        std::perror(path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
