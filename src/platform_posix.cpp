// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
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

#include "log_count.hpp"
#include "platform.hpp"
#include "signal_mask_posix.hpp"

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

// What the file system of an open log says about it.
struct FileSystemKind {
  bool appends_whole = false;  // each O_APPEND write lands whole at the end
  bool in_memory = false;      // none of it survives a power cut
};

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

// Whether each O_APPEND write lands whole at the end whoever else appends: not where other
// machines write the same file through a file server, nor through a file system in a process.
bool appends_whole(const struct statfs& fs) {
  static constexpr std::uint32_t kSharedFileSystems[] = {
      0x00006969,  // nfs
      0x0000517b,  // smb
      0xff534d42,  // cifs
      0xfe534d42,  // smb2
      0x65735546,  // fuse
      0x01021997,  // 9p
      0x00c36400,  // ceph
      0x5346414f,  // afs
      0x01161970,  // gfs2
      0x7461636f,  // ocfs2
  };
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return std::find(std::begin(kSharedFileSystems), std::end(kSharedFileSystems), type) ==
         std::end(kSharedFileSystems);
}

// Whether fd is a file of the kernel's own; *kind, where asked, what else its file system says.
bool on_kernel_file_system(int fd, FileSystemKind* kind = nullptr) {
  struct statfs fs;
  // A file system that cannot be asked is not taken for one of the kernel's, nor trusted to
  // keep appends whole.
  if (::fstatfs(fd, &fs) != 0) {
    if (kind != nullptr) *kind = {};
    return false;
  }
  if (kind != nullptr) {
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    kind->appends_whole = appends_whole(fs);
    kind->in_memory = type == 0x01021994 || type == 0x858458f6;  // tmpfs, ramfs
  }
  return of_the_kernel(fs);
}
#else
// Elsewhere the kernel's files are not told by their file system.
bool on_kernel_file_system(const char* /*name*/) {
  return false;
}
bool on_kernel_file_system(int /*fd*/, FileSystemKind* kind = nullptr) {
  // O_APPEND as POSIX has it, for a local file system.
  if (kind != nullptr) *kind = {true, false};
  return false;
}
#endif

// Opens only a regular file of an ordinary file system; *size, when asked for, is its size at
// the open.
File open_regular(const char* name, int flags, std::uint64_t* size, BusyDeadline& busy,
                  FileSystemKind* kind = nullptr) {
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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || on_kernel_file_system(fd, kind)) {
    ::close(fd);
    return kNoFile;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Whether size more bytes at end stay within the file-size limit (ulimit -f).
bool within_size_limit(std::uint64_t end, std::size_t size) {
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(end) + size <= limit.rlim_cur;
}

// fdatasync, and what its failure means. It puts the file's data and its size on stable
// storage, and waits for the file system's commit that holds them. True too for a file that
// cannot be synced at all (EINVAL), that nothing can have been written to (EROFS), or that POSIX
// lets a system refuse to sync because it was opened for reading only (EBADF; Linux syncs it).
bool sync_data(int fd) {
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EINVAL || errno == EROFS || errno == EBADF;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): as struct flock has them
bool set_lock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  int result;
  do {
    result = ::fcntl(fd, F_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The log's moves through POSIX calls on the file descriptors themselves. A process's fcntl
// locks on a file all go with the first close of any descriptor of it: a run holds one at a time.
class PosixLog final : public LogSystem {
 public:
  // The name is given once the run asks for the log, so that the one object is made before
  // anything runs, with no guard of its own.
  constexpr PosixLog() = default;
  void set_name(const char* name) { name_ = name; }

  Opened open_for_append(BusyDeadline& busy) override {
    // Read access where the file gives it, for the look at its tail; a file that may only be
    // written still gets its record.
    Opened log;
    FileSystemKind kind;
    const auto open_with = [this, &busy, &log, &kind](int create) {
      errno = 0;
      log.readable = true;
      File file = open_regular(name_, O_RDWR | O_APPEND | create, nullptr, busy, &kind);
      if (file == kNoFile && errno == EACCES) {
        log.readable = false;
        file = open_regular(name_, O_WRONLY | O_APPEND | create, nullptr, busy, &kind);
      }
      log.appends_whole = kind.appends_whole;
      in_memory_ = kind.in_memory;
      return file;
    };
    struct stat st;
    if (::lstat(name_, &st) != 0 && errno == ENOENT) {
      // Missing: made by this open only when it is the one that creates it.
      log.file = open_with(O_CREAT | O_EXCL);
      if (log.file != kNoFile) {
        log.created = true;
        return log;
      }
    }
    log.file = open_with(O_CREAT);
    return log;
  }

  File open_for_reading(BusyDeadline& busy, std::uint64_t* size) override {
    return open_regular(name_, O_RDONLY, size, busy);
  }

  void close(File file) override { platform::close(file); }

  Lock try_lock(File file, std::uint64_t offset, std::uint64_t length, bool exclusive) override {
    if (set_lock(fd(file), exclusive ? F_WRLCK : F_RDLCK, offset, length)) return Lock::kTaken;
    // Anything but a held lock means that this file system takes none (ENOLCK: a file server
    // without a lock service; EINVAL, EOPNOTSUPP: one that has no locks).
    return errno == EACCES || errno == EAGAIN ? Lock::kBusy : Lock::kNone;
  }

  // fcntl's F_SETLKW waits in the kernel's queue, and an interval timer's SIGALRM ends the wait
  // with EINTR. The timer goes on firing every few milliseconds after its first expiry, so that a
  // signal that came just before the wait began does not leave it waiting for good.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): LogSystem's
  Lock wait_for_lock(File file, std::uint64_t offset, std::uint64_t length, bool exclusive,
                     std::uint32_t milliseconds) override {
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};  // only to end the wait: no SA_RESTART
    ::sigemptyset(&wake.sa_mask);
    struct sigaction before;
    if (::sigaction(SIGALRM, &wake, &before) != 0) return Lock::kBusy;
    // A run that waits again for the lock to cut the log holds its signals: the timer's must
    // still reach it.
    sigset_t alarm, mask;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, &mask);
    constexpr suseconds_t kRepeatUs = 5'000;
    itimerval timer = {};
    timer.it_interval.tv_usec = kRepeatUs;
    timer.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000 + 1;
    const std::uint32_t start = platform::milliseconds_now();
    Lock lock = Lock::kBusy;
    if (::setitimer(ITIMER_REAL, &timer, nullptr) == 0) {
      struct flock range = {};
      range.l_type = exclusive ? F_WRLCK : F_RDLCK;
      range.l_whence = SEEK_SET;
      range.l_start = static_cast<off_t>(offset);
      range.l_len = static_cast<off_t>(length);
      for (;;) {
        if (::fcntl(fd(file), F_SETLKW, &range) == 0) {
          lock = Lock::kTaken;
          break;
        }
        if (errno != EINTR) {
          // EDEADLK cannot come, since a run waits holding no lock the holder waits for.
          lock = errno == ENOLCK || errno == EINVAL ? Lock::kNone : Lock::kBusy;
          break;
        }
        if (static_cast<std::uint32_t>(platform::milliseconds_now() - start) >= milliseconds) {
          break;
        }
      }
      const itimerval off = {};
      (void)::setitimer(ITIMER_REAL, &off, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    (void)::sigaction(SIGALRM, &before, nullptr);
    return lock;
  }

  void unlock(File file, std::uint64_t offset, std::uint64_t length) override {
    // Cannot fail for a range this process locked; and the close releases it anyway.
    (void)set_lock(fd(file), F_UNLCK, offset, length);
  }

  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): LogSystem's
  Lock probe_lock(File file, std::uint64_t offset, std::uint64_t length) override {
    struct flock range = {};
    range.l_type = F_WRLCK;  // conflicts with any lock another process holds
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    // F_GETLK needs no write access, and reports only the locks of other processes.
    if (::fcntl(fd(file), F_GETLK, &range) == 0) {
      return range.l_type == F_UNLCK ? Lock::kTaken : Lock::kBusy;
    }
    return errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? Lock::kNone : Lock::kBusy;
  }

  std::optional<std::uint64_t> size(File file) override {
    struct stat st;
    if (::fstat(fd(file), &st) != 0) return std::nullopt;  // cannot fail for an open file
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size,
                         std::uint64_t offset) override {
    return platform::read_at(file, buffer, size, offset);
  }

  bool fits(File /*file*/, std::uint64_t end, std::size_t size) override {
    return within_size_limit(end, size);
  }

  // fallocate with FALLOC_FL_KEEP_SIZE. A file system that cannot reserve gets the write
  // unreserved.
  Room reserve(File file, std::uint64_t end, std::size_t size) override {
#ifdef FALLOC_FL_KEEP_SIZE
    int result;
    do {
      result = ::fallocate(fd(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                           static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Room::kReserved;
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? Room::kNone : Room::kUnreserved;
#else
    (void)file, (void)end, (void)size;
    return Room::kUnreserved;
#endif
  }

  bool append_only(File file) override {
#ifdef STATX_ATTR_APPEND
    struct statx sx;
    // A system that cannot tell is taken at its word that any file may be cut back.
    return ::statx(fd(file), "", AT_EMPTY_PATH, 0, &sx) == 0 &&
           (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
           (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
    (void)file;
    return false;
#endif
  }

  Written write_at_end(File file, const char* data, std::size_t size) override {
    // O_APPEND puts the whole write at the end, as one piece, even with other writers.
    ssize_t written;
    do {
      written = ::write(fd(file), data, size);
    } while (written < 0 && errno == EINTR);
    if (written <= 0) return {};
    const off_t end = ::lseek(fd(file), 0, SEEK_CUR);  // O_APPEND leaves it after this write
    // A regular file's position can always be told; a write whose end cannot is taken for none
    // and never cut back.
    if (end < 0) return {};
    return {static_cast<std::size_t>(written), static_cast<std::uint64_t>(end)};
  }

  bool truncate(File file, std::uint64_t size) override {
    int result;
    do {
      result = ::ftruncate(fd(file), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  // On Linux the pages are written out and waited for first: fdatasync would otherwise keep them
  // under writeback while it waits for the commit, and the next run's write to the same page
  // would wait with it (200 runs at once took 1.4 times as long without this step). An error here
  // is the system's one report of the failed write to this descriptor: the fdatasync after it
  // would succeed.
  bool write_out(File file, std::uint64_t offset, std::size_t size) override {
#ifdef SYNC_FILE_RANGE_WRITE
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    int result;
    do {
      result = ::sync_file_range(fd(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                                 kWriteAndWait);
    } while (result != 0 && errno == EINTR);
    // A file system or system without the call (EINVAL, ENOSYS, ESPIPE) leaves it to fdatasync.
    return result == 0 || errno == EINVAL || errno == ENOSYS || errno == ESPIPE;
#else
    (void)file, (void)offset, (void)size;
    return true;
#endif
  }

  bool sync(File file) override {
    return sync_data(fd(file));
  }

  // A directory that cannot be opened for reading (write and search rights only) cannot be
  // synced by this process at all.
  bool sync_directory() override {
    // A file system in memory keeps nothing through a power cut, whatever is synced.
    if (in_memory_) return true;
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

  std::uint64_t count_line_ends(File file, std::uint64_t size) override {
    return count_file_line_ends(file, size);
  }

  bool local_time(LocalTime* time) override {
    // Not time(): the -1 it returns for an error is also the last second of 1969. clock_gettime
    // fails only for a clock the system lacks or a bad pointer, neither of which this call can
    // have: no system takes that way out. localtime_r fails for a year past what tm_year holds.
    timespec now;
    std::tm local;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        ::localtime_r(&now.tv_sec, &local) == nullptr) {
      return false;
    }
    const long long year = local.tm_year + 1900LL;
    if (year > INT_MAX) return false;  // a year the record's field cannot hold
    *time = {local.tm_mday, local.tm_mon + 1, static_cast<int>(year),
             local.tm_hour, local.tm_min,     local.tm_sec};
    return true;
  }

  std::uint32_t milliseconds_now() override {
    return platform::milliseconds_now();
  }

  void pause(std::uint32_t microseconds) override {
    const timespec pause = {0, static_cast<long>(microseconds) * 1000};
    ::nanosleep(&pause, nullptr);
  }

  std::uint32_t process_id() override {
    return static_cast<std::uint32_t>(::getpid());
  }

  void hold_signals() override {
    block_all_signals(&before_);
  }
  void release_signals() override {
    ::sigprocmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  static int fd(File file) {
    return static_cast<int>(file);
  }

  const char* name_ = nullptr;
  bool in_memory_ = false;  // the log's file system, as its open found it
  sigset_t before_ = {};
};

PosixLog g_log;

}  // namespace

LogSystem& log_system(const char* name) {
  g_log.set_name(name);
  return g_log;
}

File open_for_reading(const char* name, std::uint64_t* size, BusyDeadline& busy) {
  return open_regular(name, O_RDONLY, size, busy);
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
