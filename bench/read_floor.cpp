// SPDX-License-Identifier: MIT
// The read floor: what reading FILE alone costs one thread, through a page-aligned buffer of
// the program's largest read. Nothing else, not even the C++ runtime, so that its start-up
// costs no more than the program's.
#include <fcntl.h>
#include <unistd.h>

#include "log_count.hpp"

int main(int argc, char** argv) {
  alignas(4096) static unsigned char buffer[contatore::kReadBufferSize];
  if (argc != 2) return 2;
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  return ::close(fd) == 0 ? 0 : 1;
}
