// SPDX-License-Identifier: MIT
// What a record survives: a power cut once it is reported, runs at the same moment, a signal
// while it is written, a file server's lease, and what the log must never be: a file of the kernel,
// or an append-only file that a torn record could not be cut back from. What a count holds: only
// records on stable storage, also while other runs are between their write and their sync.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "append_protocol.hpp"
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

// The command line of a run under strace with one fault injected (strace's -e inject=...),
// into the system calls on the log only. A sanitized build's leak check cannot run under
// ptrace, and would fail the run's end.
RunOptions under_strace(const std::string& injection) {
  return {.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", "registro.txt", "-e",
                     "inject=" + injection},
          .environment = {"ASAN_OPTIONS=detect_leaks=0"}};
}

// Whether path is on a file system in memory (tmpfs, ramfs).
bool in_memory(const std::string& path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return false;
  const auto type = static_cast<std::uint32_t>(fs.f_type);  // signed and narrower on some targets
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// Why the faults of strace cannot be injected into this build's runs, or nothing.
std::optional<std::string> strace_unavailable() {
  if (program().emulated) return "strace would see the emulator's system calls";
  if (!has_tool("strace")) return "strace is not installed";
  return std::nullopt;
}

// Puts what the test wrote to the file system of path on its disk, as a run's sync would.
void sync_file_system(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(syncfs(fd), 0);
  close(fd);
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

// The image of a file system of the case's type over the run directory, or why there is none.
std::unique_ptr<MountedFileSystem> mount_for(const TempDir& dir, const FileSystemCase& c,
                                             std::string* unavailable) {
  if (!has_tool(std::string("mkfs.") + c.type)) {
    *unavailable = std::string("mkfs.") + c.type + " is missing";
    return nullptr;
  }
  auto fs = std::make_unique<MountedFileSystem>(dir.path("disk.img"), dir.run(),
                                                MountedFileSystem::Made{c.type, c.size});
  *unavailable = fs->unavailable();
  return fs;
}

class CountAfterAPowerCut : public testing::TestWithParam<FileSystemCase> {};

// Run A counts while run B has written its record and not yet synced it: A's report must hold
// only what a power cut right then would leave. A waits before its count (the open that
// counts, the second of the log's), B before its sync; the disk is copied as A ends.
TEST_P(CountAfterAPowerCut, HoldsNoRecordThatIsNotYetSynced) {
  if (program().windows) GTEST_SKIP() << "the faults are injected into Linux system calls";
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  std::string unavailable;
  auto fs = mount_for(dir, GetParam(), &unavailable);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string before = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  sync_file_system(dir.run());

  Job a(dir, under_strace("openat:delay_enter=1500000:when=2"));
  ASSERT_TRUE(eventually([&] { return read_file(dir.log()).size() > before.size(); }, 10s))
      << "run A wrote no record";
  Job b(dir, under_strace("fdatasync:delay_enter=6000000:when=1"));
  ASSERT_TRUE(eventually([&] { return lines_of(read_file(dir.log())).size() == 4; }, 10s))
      << "run B wrote no record";
  const auto a_status = a.wait_for_end(hang_limit());
  copy_as_after_a_power_cut(dir.path("disk.img"), dir.path("cut.img"));
  EXPECT_TRUE(exited_with(a_status, 0)) << describe(a_status);
  EXPECT_TRUE(b.still_running_after(0ms)) << "run B synced before the copy; the case is void";
  EXPECT_TRUE(exited_with(b.wait_for_end(hang_limit()), 0));
  fs->unmount();

  const MountedFileSystem after(dir.path("cut.img"), dir.path("after"));
  ASSERT_EQ(after.unavailable(), "");
  const auto stored = lines_of(read_file(dir.path("after/registro.txt")));
  EXPECT_EQ(a.standard_output(), report(3)) << "the disk then held " << stored.size() << " lines";
  EXPECT_GE(stored.size(), 3u) << "run A's own record was lost";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CountAfterAPowerCut,
                         testing::Values(FileSystemCase{"ext4", "16M"},
                                         FileSystemCase{"xfs", "300M"}),
                         [](const auto& info) { return std::string(info.param.type); });

// Many runs started at once, in the test's own directory and on file systems on a disk: each
// appends one whole record, and since each counts only up to its own record, which every sync
// before its own covers, no two report the same count.
struct BurstCase {
  const char* name;
  FileSystemCase fs;  // none (a null type): the test's own directory, which needs no root
  int runs;
  friend std::ostream& operator<<(std::ostream& os, const BurstCase& c) { return os << c.name; }
};

class RunsAtOnce : public testing::TestWithParam<BurstCase> {};

// A sanitized run takes its sanitizer's start-up and memory: 2,000 of them at once are more than
// a two-core machine starts before the runs give up on the lock, and the 200-run cases show the
// same there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr int kMostSanitizedRuns = 200;
constexpr int kMostWindowsRuns = 10;

TEST_P(RunsAtOnce, EachStoreOneWholeRecordAndReportACountOfTheirOwn) {
  const BurstCase& c = GetParam();
  // wine puts an append where it finds the end before the write, so that only the lock keeps
  // runs at once apart; it starts a run in a good part of a second, and a wait of its own.
  if (program().windows && c.runs > kMostWindowsRuns) {
    GTEST_SKIP() << c.runs << " runs at once under wine are more than start within their wait";
  }
  if (kSanitized && c.runs > kMostSanitizedRuns) {
    GTEST_SKIP() << c.runs << " sanitized runs at once are more than the machine starts in time";
  }
  TempDir dir;
  std::unique_ptr<MountedFileSystem> fs;
  if (c.fs.type != nullptr) {
    std::string unavailable;
    fs = mount_for(dir, c.fs, &unavailable);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }
  StartGate gate;
  std::vector<std::unique_ptr<Job>> jobs;
  jobs.reserve(static_cast<std::size_t>(c.runs));
  for (int i = 0; i < c.runs; ++i) {
    jobs.push_back(std::make_unique<Job>(dir, RunOptions{.gate = &gate}));
  }
  gate.release();
  std::vector<std::string> reports;
  for (auto& job : jobs) {
    const auto status = job->wait_for_end(hang_limit());
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    reports.push_back(job->standard_output());
  }
  const auto lines = lines_of(read_file(dir.log()));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.runs));
  for (const auto& line : lines) EXPECT_TRUE(is_record(line)) << testing::PrintToString(line);
  std::set<std::string> expected;
  for (int n = 1; n <= c.runs; ++n) expected.insert(report(n));
  std::map<std::string, int> runs_reporting;
  for (const auto& out : reports) ++runs_reporting[out];
  int shared = 0;
  std::string example;
  for (const auto& [out, runs] : runs_reporting) {
    EXPECT_TRUE(expected.count(out)) << testing::PrintToString(out);
    if (runs > 1 && shared++ == 0) example = out;
  }
  EXPECT_EQ(shared, 0) << "counts reported by more than one run, such as "
                       << testing::PrintToString(example)
                       << ": a count held records other than those up to its own";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RunsAtOnce,
                         testing::Values(BurstCase{"TestDirectory_10", {nullptr, nullptr}, 10},
                                         BurstCase{"TestDirectory_200", {nullptr, nullptr}, 200},
                                         BurstCase{"Ext4_200", {"ext4", "16M"}, 200},
                                         BurstCase{"Ext4_2000", {"ext4", "16M"}, 2000},
                                         BurstCase{"Xfs_200", {"xfs", "300M"}, 200},
                                         BurstCase{"Xfs_2000", {"xfs", "300M"}, 2000}),
                         oracle::ByName());

// A sync that fails takes its record back out, but only while it is the last thing in the log:
// here run B appended after it, as runs do while another syncs (A's first sync waits, shorter
// than a run waits for the lock, then fails), and both records stay.
TEST(FailedSync, KeepsTheRecordThatAnotherRunAppendedAfter) {
  if (program().windows) GTEST_SKIP() << "the faults are injected into Linux system calls";
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  Job a(dir, under_strace("fdatasync:error=EIO:delay_enter=900000:when=1"));
  ASSERT_TRUE(eventually([&] { return read_file(dir.log()).size() > before.size(); }, 10s))
      << "run A wrote no record";
  const RunResult b = run(dir);
  EXPECT_TRUE(a.still_running_after(0ms)) << "run A's sync failed before run B appended";
  const auto a_status = a.wait_for_end(hang_limit());
  EXPECT_TRUE(exited_with(a_status, 0)) << describe(a_status);
  EXPECT_TRUE(exited_with(b.status, 0)) << describe(b.status);
  EXPECT_EQ(b.out, report(3));
  const auto added = lines_of(added_to(before, read_file(dir.log())));
  ASSERT_EQ(added.size(), 2u) << testing::PrintToString(added);
  for (const auto& line : added) EXPECT_TRUE(is_record(line)) << testing::PrintToString(line);
  // A's sync failed: it counts nothing.
  EXPECT_EQ(a.standard_output(), report(0));
}

// A run that stores no record (here the log is read-only) syncs the log before it counts; a log
// that cannot be synced counts nothing, since nothing in it is known to be stored.
TEST(FailedSync, OfALogWithoutARecordOfTheRunCountsNothing) {
  if (program().windows) GTEST_SKIP() << "the faults are injected into Linux system calls";
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  if (const auto why = unprivileged_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  ASSERT_EQ(chmod(dir.log().c_str(), 0444), 0);
  RunOptions options = under_strace("fdatasync:error=EIO:when=1");
  options.unprivileged = true;
  const RunResult result = run(dir, options);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(0));
  EXPECT_EQ(read_file(dir.log()), before);
}

// wine's FlushFileBuffers is an fsync of the file: made to fail, the record is cut back out and
// the run counts nothing, as the native build does when its fdatasync fails.
TEST(FailedSync, OfTheWindowsBuildCutsItsRecordBack) {
  if (!program().windows) GTEST_SKIP() << "the native build's case is FaultDuringTheAppend";
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  // wine's server and services started by a run of their own, not by the traced run, which
  // strace would follow and wait for.
  const TempDir elsewhere;
  (void)run(elsewhere);
  const RunResult result = run(dir, under_strace("fsync:error=EIO:when=1"));
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(0)) << "a run whose sync failed counts nothing";
  EXPECT_EQ(read_file(dir.log()), before);
  // Once the sync works again, the next run gets its record.
  EXPECT_EQ(run(dir).out, report(3));
}

// Every run that stores a record syncs the log's directory, where a new name is kept: the run
// that made the log may not have synced it yet when another run reports.
TEST(NewLog, HasItsDirectorySyncedByEveryRunThatStoresARecord) {
  if (program().windows) GTEST_SKIP() << "Windows has no call that syncs a directory";
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const auto directory_syncs = [&dir] {
    const std::string trace = dir.path("trace.txt");
    const RunResult result = run(
        dir, {.prefix = {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", trace},
              .environment = {"ASAN_OPTIONS=detect_leaks=0"}});
    EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
    std::ifstream in(trace);
    // strace -y shows a descriptor with its path as <path>.
    std::string shown = dir.run();
    shown.insert(0, 1, '<');
    shown.push_back('>');
    int syncs = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("sync(") != std::string::npos && line.find(shown) != std::string::npos) {
        EXPECT_NE(line.find("= 0"), std::string::npos) << line;
        ++syncs;
      }
    }
    return syncs;
  };
  // A file system in memory keeps nothing through a power cut: there is nothing to sync.
  const int expected = in_memory(dir.run()) ? 0 : 1;
  EXPECT_EQ(directory_syncs(), expected) << "the run that created the log";
  EXPECT_EQ(directory_syncs(), expected) << "a run on the existing log";
  EXPECT_EQ(lines_of(read_file(dir.log())).size(), 2u);
}

// The NUL bytes of a record that a power cut tore are cut off before the next record; no other
// tail is touched. The log holds `head` and then, up to `size` bytes, a hole.
struct TornCase {
  const char* name;
  std::string head;
  std::uint64_t size;  // the log's size; 0 for head.size()
  std::size_t cut;     // the bytes of the tail the run cuts off
  long long count;
  friend std::ostream& operator<<(std::ostream& os, const TornCase& c) { return os << c.name; }
};

class TornRecord : public testing::TestWithParam<TornCase> {};

std::string read_range(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

TEST_P(TornRecord, LeavesOnlyItsNulBytesCutOff) {
  if (program().windows) GTEST_SKIP() << "the Windows build takes no lock to cut the tail under";
  const TornCase& c = GetParam();
  TempDir dir;
  write_file(dir.log(), c.head);
  const std::uint64_t size = c.size == 0 ? c.head.size() : c.size;
  ASSERT_EQ(truncate(dir.log().c_str(), static_cast<off_t>(size)), 0);
  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(c.count));
  struct stat st;
  ASSERT_EQ(stat(dir.log().c_str(), &st), 0);
  const std::uint64_t kept = size - c.cut;
  ASSERT_GT(static_cast<std::uint64_t>(st.st_size), kept);
  const std::size_t shown = std::min<std::size_t>(c.head.size(), kept);
  EXPECT_EQ(read_range(dir.log(), 0, shown), c.head.substr(0, shown)) << "the log changed";
  const std::string added = read_range(dir.log(), kept, 100);
  EXPECT_TRUE(is_record(added)) << testing::PrintToString(added);
}

constexpr char kLine[] = "1-1-2026  0:0:0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Tails, TornRecord,
    testing::Values(
        TornCase{"OneNul", kLine + std::string(1, '\0'), 0, 1, 2},
        TornCase{"TwentyTwoNuls", kLine + std::string(22, '\0'), 0, 22, 2},
        TornCase{"SixtyFourNuls", kLine + std::string(64, '\0'), 0, 64, 2},
        TornCase{"NothingButNuls", std::string(22, '\0'), 0, 22, 1},
        // The records of several runs, torn at once; a record torn inside its line.
        TornCase{"SixtyFiveNuls", kLine + std::string(65, '\0'), 0, 65, 2},
        TornCase{"TextThenNuls", std::string(kLine) + "1-1-2026  9:0:" + std::string(22, '\0'), 0,
                 22, 2},
        TornCase{"SixtyFourKibOfNuls", std::string(kLine), 17 + (64 << 10), 64 << 10, 2},
        TornCase{"OneNulMoreIsKept", std::string(kLine), 17 + (64 << 10) + 1, 0, 2},
        TornCase{"NulsThenTextAreKept", kLine + std::string(22, '\0') + "ab", 0, 0, 2},
        TornCase{"SparseGibTailIsKept", std::string(kLine), std::uint64_t{1} << 30, 0, 2}),
    oracle::ByName());

// A fault injected into one system call of the append, and a signal delivered as it returns:
// the signal is held until the record is whole or cut back and the lock released, and the run
// then ends as the signal asks, before its report.
struct FaultCase {
  const char* name;
  const char* injection;  // strace's -e inject=...
  bool full_ext2;         // on a full ext2, where the record's write comes back short
  int signal;             // what the run ends with; 0 for its usual end
  bool record_kept;
  long long count;  // what a run that is not ended by the signal reports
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
    EXPECT_EQ(result.out, report(c.count));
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
    testing::Values(
        FaultCase{"SigintAtTheCutBack", "ftruncate:error=EINTR:signal=SIGINT:when=1", true, SIGINT,
                  false, 0},
        FaultCase{"SigtermAtTheCutBack", "ftruncate:error=EINTR:signal=SIGTERM:when=1", true,
                  SIGTERM, false, 0},
        FaultCase{"SighupAtTheCutBack", "ftruncate:error=EINTR:signal=SIGHUP:when=1", true, SIGHUP,
                  false, 0},
        FaultCase{"SigtermAtTheSync", "fdatasync:error=EINTR:signal=SIGTERM:when=1", false, SIGTERM,
                  true, 0},
        // A failed sync counts nothing, whichever of its two steps the failure is told to.
        FaultCase{"SyncFails", "fdatasync:error=EIO:when=1", false, 0, false, 0},
        FaultCase{"WriteOutFails", "sync_file_range:error=EIO:when=1", false, 0, false, 0}),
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
    const bool of_the_log = line.find("\"registro.txt\", O_") != std::string::npos;
    for_appending += of_the_log && line.find("O_APPEND") != std::string::npos;
    for_reading += of_the_log && line.find("O_RDONLY") != std::string::npos;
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

namespace protocol_faults {

// A fault in one system call of the append that a real system can give: the record is whole or
// not there, and the count is what a run without a record of its own, or with one, may give.
struct ProtocolFault {
  const char* name;
  std::string before;     // the log
  const char* injection;  // strace's -e inject=..., into the calls on the log
  bool on_the_log;        // false: into the calls of the whole run (the directory's fsync)
  long long count;
  std::string added;  // what the run adds to the log: a record, or nothing
  friend std::ostream& operator<<(std::ostream& os, const ProtocolFault& c) { return os << c.name; }
};

class FaultInTheProtocol : public testing::TestWithParam<ProtocolFault> {};

constexpr char kTwoLines[] = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";

TEST_P(FaultInTheProtocol, LeavesTheRecordWholeOrNotAtAll) {
  const ProtocolFault& c = GetParam();
  if (program().windows) GTEST_SKIP() << "the faults are injected into Linux system calls";
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  if (!c.on_the_log && in_memory(dir.run())) {
    GTEST_SKIP() << "a directory in memory (TMPDIR) keeps nothing through a power cut, and the "
                    "run does not sync it";
  }
  write_file(dir.log(), c.before);
  RunOptions options = under_strace(c.injection);
  if (!c.on_the_log) {
    options.prefix = {
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.injection};
  }
  const RunResult result = run(dir, options);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(c.count));
  const std::string added = added_to(c.before, read_file(dir.log()));
  if (c.added == "record") {
    EXPECT_TRUE(is_record(added)) << testing::PrintToString(added);
  } else {
    EXPECT_EQ(added, c.added);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInTheProtocol,
    testing::Values(
        // No record: the run counts the log as a run without one does, synced, under the lock.
        ProtocolFault{"WriteWritesNothing", kTwoLines, "write:retval=0:when=1", true, 2, ""},
        ProtocolFault{"WriteFails", kTwoLines, "write:error=EIO:when=1", true, 2, ""},
        // A torn tail that cannot be cut stays, and the record goes after it: NULs hold no line
        // end, so the count is the same.
        ProtocolFault{"CutOfATornTailFails", std::string(kTwoLines) + std::string(22, '\0'),
                      "ftruncate:error=EIO:when=1", true, 3, "record"},
        // The new name may not survive a power cut: the record is cut back, and the run counts
        // nothing.
        ProtocolFault{"DirectorySyncFails", kTwoLines, "fsync:error=EIO:when=1", false, 0, ""}),
    oracle::ByName());

}  // namespace protocol_faults

// A program that holds the append lock for longer than a run waits: the run appends nothing,
// counts nothing, since a cut may be under way, and goes on to its report within about a second.
TEST(LockTiming, HeldByAnotherProgramPastTheWaitLeavesTheLogAsItWas) {
  if (program().windows) GTEST_SKIP() << "wine's locks are not the test's fcntl locks";
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  const int fd = open(dir.log().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(contatore::kAppendLock);
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = run(dir);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(0));
  EXPECT_EQ(read_file(dir.log()), before);
  // The wait is a second; a run that waited for each of its locks a second of its own, or for
  // thirty, would take longer than this.
  EXPECT_LT(took, std::chrono::milliseconds(2500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
