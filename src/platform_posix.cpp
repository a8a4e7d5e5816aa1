#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "execution_log.hpp"
#include "platform.hpp"

namespace contatore::platform {

namespace {

// Opens only a regular file; *size, when asked for, is its size at the open.
File open_regular(const char* name, int flags, std::uint64_t* size) {
  struct stat st;
  // Look before opening: opening a FIFO lets a writer waiting on it go on, and opening a device
  // can act on it.
  if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return kNoFile;
  int fd;
  do {
    fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  // The name may have been replaced between the look and the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

File open_for_append(const char* name) {
  return open_regular(name, O_WRONLY | O_APPEND | O_CREAT, nullptr);
}

File open_for_reading(const char* name, std::uint64_t* size) {
  return open_regular(name, O_RDONLY, size);
}

void append(File file, const char* data, std::size_t size) {
  // O_APPEND puts the whole write at the end, as one piece, even with other writers.
  while (::write(static_cast<int>(file), data, size) < 0 && errno == EINTR) {
  }
}

std::ptrdiff_t read(File file, unsigned char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(static_cast<int>(file), buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

void close(File file) {
  if (file != kNoFile) ::close(static_cast<int>(file));
}

bool read_local_clock(RunRecord* record) {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return false;
  *record = {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
             local.tm_hour, local.tm_min,     local.tm_sec};
  return true;
}

void write_standard_output(const char* data, std::size_t size) {
  // A pipe whose reader is gone must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed, full or broken: the report is lost, the run goes on
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace contatore::platform
