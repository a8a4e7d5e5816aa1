// SPDX-License-Identifier: MIT
#include "io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {

// Repeats write() and read() until the whole buffer has passed, so a short transfer never reaches
// the caller; fail() throws with whatever errno holds at the call.
void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An error ends it silently: tell_shell() notices only when no reply comes.
void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a buffer and its size, then the limit
bool read_all(int fd, void* data, std::size_t size, int timeout_ms) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd ready = {fd, POLLIN, 0};
    // The limit starts anew for each piece: with 10'000 ms, four bytes arriving in two parts may
    // take almost 20 s.
    const int n = ::poll(&ready, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    // Zero means every writer has closed; bytes already taken are not put back.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace harness
