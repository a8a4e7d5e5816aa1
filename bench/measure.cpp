// SPDX-License-Identifier: MIT
// Helpers of the benchmark script:
//   measure make-log FILE BYTES   writes a log of whole run records, BYTES bytes or just under
//   measure make-line FILE BYTES  writes one line of BYTES bytes, line end included
//   measure cache-4k FILE         puts FILE in the page cache as a log that grew by appends sits
//                                 there, in 4 KiB pages: evicts it, then reads it once in 4 KiB
//                                 pieces with readahead off
//   measure cache-2m FILE         puts FILE in the page cache as a cold read leaves it, in large
//                                 folios where the kernel makes them: evicts it, then reads it
//                                 sequentially with readahead
//   measure peak-rss COMMAND...   runs COMMAND, its output dropped, and prints its peak
//                                 resident memory in KiB
//   measure variant               names the line counter the program uses on this CPU
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "execution_log.hpp"
#include "line_count.hpp"
#include "log_count.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: measure make-log|make-line FILE BYTES | cache-4k|cache-2m FILE | "
      "peak-rss COMMAND... | variant\n",
      stderr);
  return 2;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int make_file(const char* path, unsigned long long bytes, bool records) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::perror(path), 1;
  // One block of records, or of one line's bytes, written over and over.
  std::string block;
  if (records) {
    for (int i = 0; block.size() < (1u << 20); ++i) {
      const contatore::RunRecord r = {1 + i % 28, 1 + i % 12, 2026, i % 24, i % 60, (i * 7) % 60};
      block += contatore::format_run_record(r).view();
    }
  } else {
    block.assign(1u << 20, 'x');
  }
  unsigned long long written = 0;
  while (written < bytes) {
    std::size_t n = block.size();
    if (bytes - written < n) {
      n = static_cast<std::size_t>(bytes - written);
      if (records) {
        // the records that fit whole, at least one; nothing follows them
        const std::size_t last = block.rfind('\n', n - 1);
        n = (last == std::string::npos ? block.find('\n') : last) + 1;
        written = bytes - n;
      }
    }
    if (!write_all(fd, block.data(), n)) return std::perror(path), 1;
    written += n;
  }
  if (!records && !(::lseek(fd, -2, SEEK_END) >= 0 && write_all(fd, "\r\n", 2))) {
    return std::perror(path), 1;
  }
  return ::close(fd) == 0 ? 0 : 1;
}

// Drops FILE's pages from the page cache (written back first, so that none stays dirty), then
// reads it once in pieces of `piece` bytes, with readahead off or on.
int load_into_cache(const char* path, std::size_t piece, bool readahead) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return std::perror(path), 1;
  if (::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0 ||
      ::posix_fadvise(fd, 0, 0, readahead ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM) != 0) {
    return std::perror(path), 1;
  }
  static std::vector<unsigned char> buffer;
  buffer.resize(piece);
  while (::read(fd, buffer.data(), piece) > 0) {
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
  return ::close(fd) == 0 ? 0 : 1;
}

int peak_rss(char** command) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::execvp(command[0], command);
    _exit(127);
  }
  int status;
  rusage usage;
  if (::wait4(child, &status, 0, &usage) != child) return std::perror("wait4"), 1;
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  if ((verb == "make-log" || verb == "make-line") && argc == 4) {
    return make_file(argv[2], std::strtoull(argv[3], nullptr, 10), verb == "make-log");
  }
  if (verb == "cache-4k" && argc == 3) return load_into_cache(argv[2], 4096, false);
  if (verb == "cache-2m" && argc == 3) return load_into_cache(argv[2], 1 << 20, true);
  if (verb == "peak-rss" && argc >= 3) return peak_rss(argv + 2);
  if (verb == "variant" && argc == 2) {
    const char* name = "";
    for (const contatore::LineCounter& counter : contatore::line_counters()) {
      if (counter.runs_here()) name = counter.name;  // the last one that runs is the one used
    }
    std::puts(name);
    return 0;
  }
  return usage();
}
