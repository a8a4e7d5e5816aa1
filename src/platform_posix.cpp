// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>

#include "platform.hpp"
#include "signal_mask_posix.hpp"
#include "torn_tail.hpp"

namespace contatore::platform {

namespace {

// A lease another program holds on the log is tried again after this pause, for as long as
// the run's BusyDeadline allows.
constexpr timespec kPauseBetweenTries = {0, 1'000'000};

// The monotonic clock in milliseconds, wrapping at 32 bits as BusyDeadline expects.
std::uint32_t milliseconds_now() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

#ifdef __linux__
// The kernel's own file systems show settings and state as files that look regular, and
// writing one acts on the system: the process's name, the host name, a device.
bool of_the_kernel(const struct statfs& fs) {
  // Their f_type numbers; not every one is in every version of <linux/magic.h>.
  static constexpr std::uint32_t kKernelFileSystems[] = {
      0x00009fa0,  // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x0027e0eb,  // cgroup
      0x63677270,  // cgroup2
      0x62656570,  // configfs
      0xcafe4a11,  // bpf
      0xde5e81e4,  // efivarfs
      0x6165676c,  // pstore
  };
  // f_type is signed on some targets and narrower on others; the magic numbers are 32 bits.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), type) !=
         std::end(kKernelFileSystems);
}

bool on_kernel_file_system(const char* name) {
  struct statfs fs;
  return ::statfs(name, &fs) == 0 && of_the_kernel(fs);
}

bool on_kernel_file_system(int fd) {
  struct statfs fs;
  // A file system that cannot be asked is not taken for one of the kernel's.
  return ::fstatfs(fd, &fs) == 0 && of_the_kernel(fs);
}
#else
// Elsewhere the kernel's files are not told by their file system.
bool on_kernel_file_system(const char* /*name*/) {
  return false;
}
bool on_kernel_file_system(int /*fd*/) {
  return false;
}
#endif

// Opens only a regular file of an ordinary file system; *size, when asked for, is its size at
// the open.
File open_regular(const char* name, int flags, std::uint64_t* size, BusyDeadline& busy) {
  struct stat st;
  // Look before opening: opening a FIFO lets a writer waiting on it go on, and opening a device
  // or a file of the kernel can act on it.
  if (::stat(name, &st) == 0 && (!S_ISREG(st.st_mode) || on_kernel_file_system(name))) {
    return kNoFile;
  }
  int fd;
  while ((fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)) < 0) {
    if (errno == EINTR) continue;
    // Another program holds a lease on the file, as file servers take them: the open fails at
    // once and tells the holder to give the lease back, which it does when it has written out
    // what it holds. Past the deadline, this open and any later one of the run go without.
    if (errno != EWOULDBLOCK || !busy.try_again(milliseconds_now())) return kNoFile;
    ::nanosleep(&kPauseBetweenTries, nullptr);
  }
  // The name may have been replaced between the look and the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || on_kernel_file_system(fd)) {
    ::close(fd);
    return kNoFile;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Runs of the program write one at a time under this lock, and take it again to cut back a
// record they could not sync, so that a run that looks at the log's end or cuts it knows that
// no other run appends meanwhile. The sync is made outside it. The lock is only tried for a while:
// a program that holds it for longer does not hold up the run, which then appends without it.
// The pauses between tries double, from 0.1 ms to 16 ms, for about a second of them in all: a run
// holds the lock for microseconds, so a waiting run mostly finds it free after its first pauses,
// and thousands of runs waiting at once try it seldom enough to leave the processors to the run
// that holds it (tried every millisecond, a few of 2,000 runs at once waited past the second).
bool lock_for_append(int fd) {
  constexpr long kFirstPauseNs = 100'000;
  constexpr long kLongestPauseNs = 16'000'000;
  constexpr long kWaitNs = 1'000'000'000;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from 0, l_len 0: the whole file, however it grows
  long pause_ns = kFirstPauseNs;
  for (long waited_ns = 0;;
       waited_ns += pause_ns, pause_ns = std::min(pause_ns * 2, kLongestPauseNs)) {
    if (::fcntl(fd, F_SETLK, &whole) == 0) return true;
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;  // no locks here
    if (waited_ns >= kWaitNs) return false;
    const timespec pause = {0, pause_ns};
    ::nanosleep(&pause, nullptr);
  }
}

void unlock(int fd) {
  struct flock whole = {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  ::fcntl(fd, F_SETLK, &whole);
}

// Whether size more bytes at end stay within the file-size limit (ulimit -f).
bool within_size_limit(off_t end, std::size_t size) {
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(end) + size <= limit.rlim_cur;
}

enum class Room { kReserved, kUnreserved, kNone };

// Takes the file system's space for size bytes at end, without changing the file's size, so
// that the write cannot run out of it halfway. kNone only when there is no such space; a file
// system that cannot reserve gets the write unreserved.
Room reserve(int fd, off_t end, std::size_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
  int result;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return Room::kReserved;
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? Room::kNone : Room::kUnreserved;
#else
  (void)fd, (void)end, (void)size;
  return Room::kUnreserved;
#endif
}

// Whether the file takes only appends (chattr +a), so that it cannot be cut back.
bool append_only(int fd) {
#ifdef STATX_ATTR_APPEND
  struct statx sx;
  // A system that cannot tell is taken at its word that any file may be cut back.
  return ::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
         (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
  (void)fd;
  return false;
#endif
}

// Removes the size bytes of this write from the end that it left at written_end: cuts the file
// back to where it ended before, but only while it still ends there, so that no byte another
// writer appended is touched.
void cut_back(int fd, off_t written_end, std::size_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size != written_end) return;
  while (::ftruncate(fd, written_end - static_cast<off_t>(size)) != 0 && errno == EINTR) {
  }
}

// Puts what was written on stable storage, the file's new size with it. Until then a power cut
// can lose a record that was already counted, or leave NUL bytes in its place where the size
// is committed first. True too for a file that cannot be synced at all (EINVAL), or that
// nothing can have been written to (EROFS).
bool sync_data(int fd) {
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EINVAL || errno == EROFS;
}

// The record's sync, outside the lock, so that the syncs of runs at the same moment share the
// file system's journal commits. On Linux the record's own pages are written out and waited for
// first: fdatasync would otherwise keep them under writeback while it waits for the commit, and
// the next run's write to the same page would wait with it. Whatever that step fails to do, the
// fdatasync after it, which relies on nothing it did, does or tells.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where the write ended, then its size
bool sync_record(int fd, off_t written_end, std::size_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  const off_t start = written_end - static_cast<off_t>(size);
  while (::sync_file_range(fd, start, static_cast<off_t>(size), kWriteAndWait) != 0 &&
         errno == EINTR) {
  }
#else
  (void)written_end, (void)size;
#endif
  return sync_data(fd);
}

// A new file's name is on stable storage only once its directory is. A directory that cannot be
// opened for reading (write and search rights only) cannot be synced by this process at all.
bool sync_directory() {
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  int result;
  do {
    result = ::fsync(dir);
  } while (result != 0 && errno == EINTR);
  const bool synced = result == 0 || errno == EINVAL || errno == EROFS;
  ::close(dir);
  return synced;
}

// Cuts off the NUL bytes a power cut left where a record was (torn_tail.hpp). Under the lock:
// no other run appends between the look and the cut. A file opened write-only cannot be looked
// at (EBADF), and an append-only one cannot be cut (EPERM): both keep their tail.
void cut_torn_tail(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  unsigned char tail[kTornTailWindow];
  const auto end = static_cast<std::uint64_t>(st.st_size);
  const std::size_t want = std::min<std::uint64_t>(end, sizeof tail);
  ssize_t got;
  do {
    got = ::pread(fd, tail, want, static_cast<off_t>(end - want));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return;
  const std::size_t cut = torn_tail_size({tail, static_cast<std::size_t>(got)}, end);
  if (cut == 0 || static_cast<std::size_t>(got) != want) return;
  while (::ftruncate(fd, st.st_size - static_cast<off_t>(cut)) != 0 && errno == EINTR) {
  }
}

// Writes the record, whole or not at all; the file's size right after it, or nothing.
std::optional<off_t> write_whole(int fd, const char* data, std::size_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !within_size_limit(st.st_size, size)) return std::nullopt;
  const Room room = reserve(fd, st.st_size, size);
  // Unreserved, the write may come back short, and an append-only file cannot be cut back.
  if (room == Room::kNone || (room == Room::kUnreserved && append_only(fd))) return std::nullopt;
  // O_APPEND puts the whole write at the end, as one piece, even with other writers.
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  if (written <= 0) return std::nullopt;
  const off_t written_end = ::lseek(fd, 0, SEEK_CUR);  // O_APPEND leaves it after this write
  if (written_end < 0) return std::nullopt;            // cannot happen to a regular file
  if (static_cast<std::size_t>(written) < size) {
    cut_back(fd, written_end, static_cast<std::size_t>(written));
    (void)sync_data(fd);  // so that the torn bytes do not come back after a power cut
    return std::nullopt;
  }
  return written_end;
}

}  // namespace

AppendFile open_for_append(const char* name, BusyDeadline& busy) {
  // Read access where the file gives it, for the look at its tail; a file that may only be
  // written still gets its record.
  const auto open_with = [name, &busy](int create) {
    errno = 0;
    File file = open_regular(name, O_RDWR | O_APPEND | create, nullptr, busy);
    if (file == kNoFile && errno == EACCES) {
      file = open_regular(name, O_WRONLY | O_APPEND | create, nullptr, busy);
    }
    return file;
  };
  struct stat st;
  if (::lstat(name, &st) != 0 && errno == ENOENT) {
    // Missing: made by this open only when it is the one that creates it.
    const File file = open_with(O_CREAT | O_EXCL);
    if (file != kNoFile) return {file, name, true};
  }
  return {open_with(O_CREAT), name, false};
}

File open_for_reading(const char* name, std::uint64_t* size, BusyDeadline& busy) {
  return open_regular(name, O_RDONLY, size, busy);
}

std::optional<std::uint64_t> append(const AppendFile& log, const char* data, std::size_t size) {
  const int fd = static_cast<int>(log.file);
  const bool locked = lock_for_append(fd);
  // From here the signals that can be held are held, so that none ends the run between a
  // write and its cut-back, or with the lock unreleased; once the mask is restored they are
  // delivered and do what they would have done.
  sigset_t before;
  block_all_signals(&before);
  if (locked) cut_torn_tail(fd);
  const std::optional<off_t> written_end = write_whole(fd, data, size);
  if (locked) unlock(fd);
  const bool stored =
      written_end && sync_record(fd, *written_end, size) && (!log.created || sync_directory());
  if (written_end && !stored) {
    // A record that cannot be put on stable storage is not counted as written. Another run may
    // have appended since the lock was released: the cut waits for the lock again, with the
    // signals still held, for at most the second the lock is tried for.
    const bool relocked = lock_for_append(fd);
    cut_back(fd, *written_end, size);
    (void)sync_data(fd);
    if (relocked) unlock(fd);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (!stored) return std::nullopt;
  return static_cast<std::uint64_t>(*written_end);
}

bool sync(File file) {
  // POSIX lets a system refuse to sync a file opened for reading only (EBADF; Linux does sync
  // it): there what the count reads cannot be synced at all.
  return sync_data(static_cast<int>(file)) || errno == EBADF;
}

std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  ssize_t got;
  do {
    got = ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

// Both move the file's position, which no read here uses. A system or file system that cannot
// tell (EINVAL) gives nothing; ENXIO means offset is past the end, where a file cut short
// meanwhile now ends, or that no data follows it.
std::optional<std::uint64_t> find_hole(File file, std::uint64_t offset) {
#ifdef SEEK_HOLE
  const off_t hole = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_HOLE);
  if (hole >= 0) return static_cast<std::uint64_t>(hole);
  if (errno == ENXIO) return offset;
#endif
  (void)file, (void)offset;
  return std::nullopt;
}

std::optional<std::uint64_t> find_data(File file, std::uint64_t offset) {
#ifdef SEEK_DATA
  const int fd = static_cast<int>(file);
  off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0 && errno == ENXIO) data = ::lseek(fd, 0, SEEK_END);
  if (data >= 0) return static_cast<std::uint64_t>(data);
#endif
  (void)file, (void)offset;
  return std::nullopt;
}

// Each function the program imports costs its start-up a symbol lookup, whatever the log: the
// set is counted with CPU_ISSET, a macro, rather than CPU_COUNT, a function.
unsigned usable_processors() {
#ifdef CPU_ISSET
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  unsigned count = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) count += CPU_ISSET(cpu, &usable) ? 1 : 0;
  return std::max(1u, count);  // as taskset or a container limits them
#else
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 1 ? static_cast<unsigned>(online) : 1;
#endif
}

namespace {

struct Part {
  void (*work)(void*, unsigned);
  void* context;
  unsigned part;
};

void* run_part(void* part) {
  const auto* p = static_cast<const Part*>(part);
  p->work(p->context, p->part);
  return nullptr;
}

}  // namespace

void run_in_parallel(unsigned parts, void (*work)(void*, unsigned), void* context) {
  parts = std::min(parts, kMaxThreads);
  Part each[kMaxThreads];
  pthread_t threads[kMaxThreads];
  bool started[kMaxThreads] = {};
  for (unsigned i = 1; i < parts; ++i) {
    each[i] = {work, context, i};
    started[i] = ::pthread_create(&threads[i], nullptr, run_part, &each[i]) == 0;
  }
  work(context, 0);
  for (unsigned i = 1; i < parts; ++i) {
    if (started[i]) {
      ::pthread_join(threads[i], nullptr);
    } else {
      work(context, i);  // no thread for it (out of memory or of processes): counted here
    }
  }
}

void close(File file) {
  if (file != kNoFile) ::close(static_cast<int>(file));
}

bool read_local_clock(LocalTime* time) {
  // Not time(): the -1 it returns for an error is also the last second of 1969. clock_gettime
  // fails only for a clock the system lacks or a bad pointer, neither of which this call can
  // have: no system takes that way out. localtime_r fails for a year past what tm_year holds.
  timespec now;
  std::tm local;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::localtime_r(&now.tv_sec, &local) == nullptr) {
    return false;
  }
  const long long year = local.tm_year + 1900LL;
  if (year > INT_MAX) return false;  // a year the record's field cannot hold
  *time = {local.tm_mday, local.tm_mon + 1, static_cast<int>(year),
           local.tm_hour, local.tm_min,     local.tm_sec};
  return true;
}

void set_run_signals() {
  (void)::signal(SIGPIPE, SIG_IGN);
  (void)::signal(SIGXFSZ, SIG_IGN);
}

void write_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed, full or broken: the report is lost, the run goes on
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace contatore::platform
