// SPDX-License-Identifier: MIT
// What a record survives: a power cut once it is reported, a signal while it is written, a
// file server's lease, and what the log must never be: a file of the kernel, or an
// append-only file that a torn record could not be cut back from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;
using oracle::is_record;
using oracle::lines_of;

// A log of ten records whose last 1 KiB block has 5 bytes free, fewer than a record needs: on
// a full ext2 of 1 KiB blocks, a record lands in two pieces and the second finds no room.
std::string log_with_five_bytes_free() {
  std::string log;
  for (int i = 0; i < 10; ++i) log += "1-1-2026  0:0:0\r\n";
  return log + std::string(4096 - 5 - log.size() - 2, 'x') + "\r\n";
}

// What a run added after the log's old content, or a note that it changed that content.
std::string added_to(const std::string& before, const std::string& log) {
  if (log.size() < before.size() || log.compare(0, before.size(), before) != 0) {
    return "<the log's old content changed>";
  }
  return log.substr(before.size());
}

bool killed_by(const std::optional<int>& status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

bool has_tool(const std::string& name) {
  return run_quietly("command -v " + name);
}

// Copies the image as a power cut would leave the disk: every write the loop device has passed
// to the image, nothing still held in the page cache above it. O_DIRECT reads come from the
// device under the image, once the image's own cache has been written out. Runs of zeros are
// left as holes, so that a large image costs little room.
void copy_as_after_a_power_cut(const std::string& image, const std::string& copy) {
  const int in = open(image.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(in, 0) << "O_DIRECT open of " << image << ": " << std::strerror(errno);
  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0) << std::strerror(errno);
  constexpr std::size_t kChunk = 1 << 20;
  const std::unique_ptr<char, decltype(&free)> buffer(
      static_cast<char*>(aligned_alloc(4096, kChunk)), &free);
  const std::vector<char> zeros(kChunk, 0);
  off_t at = 0;
  for (ssize_t got; (got = read(in, buffer.get(), kChunk)) > 0; at += got) {
    if (std::memcmp(buffer.get(), zeros.data(), static_cast<std::size_t>(got)) == 0) continue;
    ASSERT_EQ(pwrite(out, buffer.get(), static_cast<std::size_t>(got), at), got);
  }
  EXPECT_EQ(ftruncate(out, at), 0);
  close(out);
  close(in);
}

struct FileSystemCase {
  const char* type;
  const char* size;  // the smallest its mkfs takes
  friend std::ostream& operator<<(std::ostream& os, const FileSystemCase& c) {
    return os << c.type;
  }
};

class PowerCut : public testing::TestWithParam<FileSystemCase> {};

// The copy is taken at once after the runs, well before any file system writes out on its own
// (ext4 commits the new size within 5 s, and the bytes later still).
TEST_P(PowerCut, RightAfterTheReportsLosesNoReportedRecord) {
  const FileSystemCase& c = GetParam();
  if (!has_tool(std::string("mkfs.") + c.type)) GTEST_SKIP() << "mkfs." << c.type << " is missing";
  TempDir dir;
  MountedFileSystem fs(dir.path("disk.img"), dir.run(), {c.type, c.size});
  if (!fs.unavailable().empty()) GTEST_SKIP() << fs.unavailable();
  const int direct = open(dir.path("disk.img").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (direct < 0) GTEST_SKIP() << "the temporary directory takes no O_DIRECT reads (TMPDIR)";
  close(direct);
  constexpr int kRuns = 5;
  for (int n = 1; n <= kRuns; ++n) {
    const RunResult result = run(dir);
    ASSERT_TRUE(exited_with(result.status, 0)) << describe(result.status);
    ASSERT_EQ(result.out, report(n));
  }
  copy_as_after_a_power_cut(dir.path("disk.img"), dir.path("cut.img"));
  fs.unmount();

  const MountedFileSystem after(dir.path("cut.img"), dir.path("after"));
  ASSERT_EQ(after.unavailable(), "");
  ASSERT_TRUE(exists(dir.path("after/registro.txt"))) << "the log itself was lost";
  const std::string log = read_file(dir.path("after/registro.txt"));
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes where records were";
  const auto lines = lines_of(log);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kRuns)) << testing::PrintToString(log);
  for (const auto& line : lines) EXPECT_TRUE(is_record(line)) << testing::PrintToString(line);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         testing::Values(FileSystemCase{"ext4", "16M"},
                                         FileSystemCase{"xfs", "300M"},
                                         FileSystemCase{"btrfs", "114M"}),
                         [](const auto& info) { return std::string(info.param.type); });

// A fault injected into one system call of the append, and a signal delivered as it returns:
// the signal is held until the record is whole or cut back and the lock released, and the run
// then ends as the signal asks, before its report.
struct FaultCase {
  const char* name;
  const char* injection;  // strace's -e inject=...
  bool full_ext2;         // on a full ext2, where the record's write comes back short
  int signal;             // what the run ends with; 0 for its usual end
  bool record_kept;
  friend std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }
};

class FaultDuringTheAppend : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultDuringTheAppend, LeavesTheRecordWholeOrNotAtAll) {
  const FaultCase& c = GetParam();
  if (program().windows) GTEST_SKIP() << "the faults are injected into Linux system calls";
  if (program().emulated) GTEST_SKIP() << "strace would see the emulator's system calls";
  if (!has_tool("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  std::unique_ptr<MountedFileSystem> fs;
  const std::string before = log_with_five_bytes_free();
  if (c.full_ext2) {
    fs = std::make_unique<MountedFileSystem>(dir.path("ext2.img"), dir.run(),
                                             MountedFileSystem::Made{"ext2", "1M"});
    if (!fs->unavailable().empty()) GTEST_SKIP() << fs->unavailable();
  }
  write_file(dir.log(), before);
  if (c.full_ext2) fill(dir.run() + "/filler");

  // A sanitized build's leak check cannot run under ptrace, and would fail the run's end.
  const RunResult result = run(dir, {.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                std::string("inject=") + c.injection},
                                     .environment = {"ASAN_OPTIONS=detect_leaks=0"}});
  if (c.signal != 0) {
    EXPECT_TRUE(killed_by(result.status, c.signal)) << describe(result.status);
    EXPECT_EQ(result.out, "") << "the run went on after the signal";
  } else {
    EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
    EXPECT_EQ(result.out, report(c.record_kept ? 12 : 11));
  }
  const std::string added = added_to(before, read_file(dir.log()));
  if (c.record_kept) {
    EXPECT_TRUE(is_record(added)) << testing::PrintToString(added);
  } else {
    EXPECT_EQ(added, "") << "a piece of the record was left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultDuringTheAppend,
    testing::Values(FaultCase{"SigintAtTheCutBack", "ftruncate:error=EINTR:signal=SIGINT:when=1",
                              true, SIGINT, false},
                    FaultCase{"SigtermAtTheCutBack", "ftruncate:error=EINTR:signal=SIGTERM:when=1",
                              true, SIGTERM, false},
                    FaultCase{"SighupAtTheCutBack", "ftruncate:error=EINTR:signal=SIGHUP:when=1",
                              true, SIGHUP, false},
                    FaultCase{"SigtermAtTheSync", "fdatasync:error=EINTR:signal=SIGTERM:when=1",
                              false, SIGTERM, true},
                    FaultCase{"SyncFails", "fdatasync:error=EIO:when=1", false, 0, false}),
    oracle::ByName());

// A lease as file servers take them, held by a process of the test's own that gives it back
// when the kernel tells it another open wants the file (with SIGIO), or keeps it.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, int lease, bool gives_back) {
    int ready[2];
    int done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      hold(path, lease, gives_back, ready[1], done[0]);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char answer = 0;
    if (read(ready[0], &answer, 1) == 1 && answer == 'y') held_ = true;
    close(ready[0]);
  }
  ~LeaseHolder() {
    if (done_ >= 0) close(done_);  // the holder ends
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool held() const { return held_; }

 private:
  // In the child: takes the lease, says so, waits to be told to give it back, then waits for
  // the end of the test.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the pipes' ends, in the order of use
  [[noreturn]] static void hold(const std::string& path, int lease, bool gives_back, int ready,
                                int done) {
    sigset_t told;
    sigemptyset(&told);
    sigaddset(&told, SIGIO);
    sigprocmask(SIG_BLOCK, &told, nullptr);
    const int fd = open(path.c_str(), lease == F_WRLCK ? O_RDWR : O_RDONLY);
    const char answer = fd >= 0 && fcntl(fd, F_SETLEASE, lease) == 0 ? 'y' : 'n';
    if (write(ready, &answer, 1) != 1 || answer != 'y') _exit(1);
    const timespec limit = {20, 0};
    if (sigtimedwait(&told, nullptr, &limit) == SIGIO && gives_back) {
      fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    char end;
    while (read(done, &end, 1) > 0) {
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

struct LeaseCase {
  const char* name;
  int lease;
  bool gives_back;
  long long count;  // the report's
  bool appended;
  friend std::ostream& operator<<(std::ostream& os, const LeaseCase& c) { return os << c.name; }
};

class LeasedLog : public testing::TestWithParam<LeaseCase> {};

TEST_P(LeasedLog, IsWrittenOnceTheHolderGivesTheLeaseBack) {
  if (program().windows) GTEST_SKIP() << "contatore.exe opens the log through wine";
  const LeaseCase& c = GetParam();
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  std::optional<RunResult> result;
  {
    const LeaseHolder holder(dir.log(), c.lease, c.gives_back);
    if (!holder.held()) {
      GTEST_SKIP() << "no lease can be taken here (leases need the file's owner or CAP_LEASE)";
    }
    result = run(dir);
  }
  EXPECT_TRUE(exited_with(result->status, 0)) << describe(result->status);
  EXPECT_EQ(result->out, report(c.count));
  const std::string added = added_to(before, read_file(dir.log()));
  if (c.appended) {
    EXPECT_TRUE(is_record(added)) << testing::PrintToString(added);
  } else {
    EXPECT_EQ(added, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Leases, LeasedLog,
                         testing::Values(LeaseCase{"ReadLeaseGivenBack", F_RDLCK, true, 2, true},
                                         LeaseCase{"WriteLeaseGivenBack", F_WRLCK, true, 2, true},
                                         // Held past the second the opens are tried for: no record
                                         // and nothing read, and the run still ends.
                                         LeaseCase{"WriteLeaseKept", F_WRLCK, false, 0, false}),
                         oracle::ByName());

// A lease kept past the deadline, seen through the run's opens of the log (strace): the append's
// open waits it out, and the count's open, which finds the deadline already passed, is tried
// once, so that a held log costs the run one wait, not one for each open.
TEST(LeaseKept, IsWaitedForOnceInARun) {
  if (program().windows) GTEST_SKIP() << "contatore.exe opens the log through wine";
  if (!has_tool("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  const std::string trace = dir.path("trace");
  std::optional<RunResult> result;
  {
    const LeaseHolder holder(dir.log(), F_WRLCK, false);
    if (!holder.held()) {
      GTEST_SKIP() << "no lease can be taken here (leases need the file's owner or CAP_LEASE)";
    }
    // A sanitized build's leak check cannot run under ptrace, and would fail the run's end.
    result = run(dir, {.prefix = {"strace", "-f", "-o", trace, "-e", "trace=open,openat"},
                       .environment = {"ASAN_OPTIONS=detect_leaks=0"}});
  }
  EXPECT_TRUE(exited_with(result->status, 0)) << describe(result->status);
  EXPECT_EQ(result->out, report(0));
  EXPECT_EQ(read_file(dir.log()), before);
  int for_appending = 0;
  int for_reading = 0;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    for_appending += line.find("\"registro.txt\", O_WRONLY") != std::string::npos;
    for_reading += line.find("\"registro.txt\", O_RDONLY") != std::string::npos;
  }
  EXPECT_GT(for_appending, 1) << "the append's open did not wait";
  EXPECT_EQ(for_reading, 1) << "the count's open waited again";
}

// A link to a file of a kernel file system: it looks regular, but writing it acts on the
// system. Here the host name, in a namespace of the run's own, read back after the run.
TEST(KernelFile, IsNotWritten) {
  if (program().windows) GTEST_SKIP() << "contatore.exe opens the log through wine";
  if (geteuid() != 0) GTEST_SKIP() << "a namespace of the run's own needs root";
  if (!run_quietly("unshare --uts true")) GTEST_SKIP() << "unshare --uts does not work here";
  TempDir dir;
  ASSERT_EQ(symlink("/proc/sys/kernel/hostname", dir.log().c_str()), 0);
  const std::string hostname = read_file("/proc/sys/kernel/hostname");
  const RunResult result = run(
      dir,
      {.prefix = {"unshare", "--uts", "sh", "-c",
                  "\"$0\" \"$@\"; status=$?; cat /proc/sys/kernel/hostname >&2; exit $status"}});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(0));
  EXPECT_EQ(result.err, hostname) << "the record became the host name";
}

// sysfs gives its files a size of a page, so a count would find the line of this one.
TEST(KernelFile, IsNotCounted) {
  if (program().windows) GTEST_SKIP() << "contatore.exe opens the log through wine";
  const char* target = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(target, &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << target << " is not here";
  ASSERT_NE(read_file(target).find('\n'), std::string::npos);
  TempDir dir;
  ASSERT_EQ(symlink(target, dir.log().c_str()), 0);
  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(0));
  EXPECT_EQ(result.err, "");
}

// chattr +a: the file takes appends only, so a torn record could not be cut back. Where the
// file system cannot reserve the record's room first, nothing is written.
struct AppendOnlyCase {
  const char* name;
  const char* type;
  bool full;
  bool appended;
  friend std::ostream& operator<<(std::ostream& os, const AppendOnlyCase& c) {
    return os << c.name;
  }
};

class AppendOnlyLog : public testing::TestWithParam<AppendOnlyCase> {};

TEST_P(AppendOnlyLog, GetsARecordOnlyWhereItsRoomIsReserved) {
  if (program().windows) GTEST_SKIP() << "Windows files have no append-only attribute";
  const AppendOnlyCase& c = GetParam();
  TempDir dir;
  const MountedFileSystem fs(dir.path("disk.img"), dir.run(),
                             {c.type, c.type == std::string("ext2") ? "1M" : "8M"});
  if (!fs.unavailable().empty()) GTEST_SKIP() << fs.unavailable();
  const std::string before = log_with_five_bytes_free();
  write_file(dir.log(), before);
  ASSERT_TRUE(run_quietly("chattr +a '" + dir.log() + "'"));
  if (c.full) fill(dir.run() + "/filler");

  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(c.appended ? 12 : 11));
  const std::string added = added_to(before, read_file(dir.log()));
  if (c.appended) {
    EXPECT_TRUE(is_record(added)) << testing::PrintToString(added);
  } else {
    EXPECT_EQ(added, "") << "a piece of the record was left";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AppendOnlyLog,
                         testing::Values(AppendOnlyCase{"FullExt2", "ext2", true, false},
                                         AppendOnlyCase{"Ext2WithRoom", "ext2", false, false},
                                         AppendOnlyCase{"Ext4WithRoom", "ext4", false, true}),
                         oracle::ByName());

}  // namespace
