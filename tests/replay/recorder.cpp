// SPDX-License-Identifier: MIT
// A disk that writes down everything done to it: a FUSE file system holding one file, "disk",
// kept in an image file, for a loop device to stand on. Every write that reaches it (its offset,
// its bytes and when it came, by CLOCK_REALTIME), every discard and every flush (an fsync of the
// file, as the loop device passes a flush of its queue on) goes to the journal file, in the order
// they came; one thread serves them, so that order is the order of the replies.
//
//   contatore_recorder IMAGE JOURNAL MOUNTPOINT
//
// runs in the foreground until MOUNTPOINT is unmounted. The journal is a sequence of entries,
// each a header (recorded_event.hpp) and, for a write, its bytes.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "recorded_event.hpp"

namespace {

constexpr const char* kDiskPath = "/disk";

struct Recorder {
  int image = -1;
  std::FILE* journal = nullptr;
  off_t size = 0;
  bool failed = false;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

void note(replay::EventKind kind, std::uint64_t offset, std::uint64_t length, const void* data) {
  Recorder& r = recorder();
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const replay::EventHeader header = {static_cast<std::uint32_t>(kind),
                                      0,
                                      offset,
                                      length,
                                      static_cast<std::int64_t>(now.tv_sec),
                                      static_cast<std::int64_t>(now.tv_nsec)};
  bool written = std::fwrite(&header, sizeof header, 1, r.journal) == 1;
  if (data != nullptr && length > 0)
    written = written && std::fwrite(data, length, 1, r.journal) == 1;
  if (!written) r.failed = true;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kDiskPath) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = recorder().size;
  st->st_blksize = 4096;
  st->st_blocks = recorder().size / 512;
  return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                   fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kDiskPath + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kDiskPath) != 0) return -ENOENT;
  // No page cache between the loop device and this process: each write reaches the journal
  // when the device is given it.
  fi->direct_io = 1;
  return 0;
}

int read_file(const char* /*path*/, char* buffer, std::size_t size, off_t offset,
              fuse_file_info* /*fi*/) {
  const ssize_t got = ::pread(recorder().image, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int write_file(const char* /*path*/, const char* data, std::size_t size, off_t offset,
               fuse_file_info* /*fi*/) {
  if (offset < 0 || offset + static_cast<off_t>(size) > recorder().size) return -ENOSPC;
  note(replay::EventKind::kWrite, static_cast<std::uint64_t>(offset), size, data);
  const ssize_t put = ::pwrite(recorder().image, data, size, offset);
  return put < 0 ? -errno : static_cast<int>(put);
}

int sync_file(const char* /*path*/, int /*data_only*/, fuse_file_info* /*fi*/) {
  note(replay::EventKind::kFlush, 0, 0, nullptr);
  return 0;
}

// A close of the file, not a flush of the device.
int flush_file(const char* /*path*/, fuse_file_info* /*fi*/) {
  return 0;
}

// Discards and writes of zeros: the loop device passes them on as a punched hole or a zeroed
// range. A disk may keep the old bytes there or zeros.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): FUSE's own signature
int allocate(const char* /*path*/, int mode, off_t offset, off_t length, fuse_file_info* /*fi*/) {
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;
  note(replay::EventKind::kDiscard, static_cast<std::uint64_t>(offset),
       static_cast<std::uint64_t>(length), nullptr);
  const int punched =
      ::fallocate(recorder().image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
  return punched != 0 ? -errno : 0;
}

void* start(fuse_conn_info* /*connection*/, fuse_config* config) {
  config->direct_io = 1;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: %s IMAGE JOURNAL MOUNTPOINT\n", argv[0]);
    return 2;
  }
  Recorder& r = recorder();
  r.image = ::open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st = {};
  if (r.image < 0 || ::fstat(r.image, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  r.size = st.st_size;
  r.journal = std::fopen(argv[2], "wbe");
  if (r.journal == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  static std::vector<char> journal_buffer(1 << 20);
  (void)std::setvbuf(r.journal, journal_buffer.data(), _IOFBF, journal_buffer.size());

  fuse_operations operations = {};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.fsync = sync_file;
  operations.flush = flush_file;
  operations.fallocate = allocate;
  operations.init = start;
  // In the foreground, one thread: the journal's order is the order of the replies.
  std::string program = argv[0], foreground = "-f", single = "-s", mountpoint = argv[3];
  std::vector<char*> arguments = {program.data(), foreground.data(), single.data(),
                                  mountpoint.data()};
  const int served =
      fuse_main(static_cast<int>(arguments.size()), arguments.data(), &operations, nullptr);
  const bool closed = std::fclose(r.journal) == 0;
  ::close(r.image);
  if (r.failed || !closed) {
    (void)std::fprintf(stderr, "%s: the journal could not be written\n", argv[0]);
    return 1;
  }
  return served;
}
