// SPDX-License-Identifier: MIT
// Logs larger than 2 and 4 GiB: a 32-bit build without 64-bit file offsets cannot open them, and
// a size held in 32 bits would count only part of them. Sparse logs of up to a terabyte, whose
// holes are not read. A log big enough to be counted on several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;
using oracle::is_record;

std::string read_at(const std::string& path, off_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), size, offset);
  if (fd >= 0) ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

struct LargeLog {
  const char* name;
  std::int64_t hole;  // bytes of zeros, no line end among them, before the lines
  friend std::ostream& operator<<(std::ostream& os, const LargeLog& c) { return os << c.name; }
};

class LargeLogs : public testing::TestWithParam<LargeLog> {};

// The log is sparse: its zeros take no room on the disk.
TEST_P(LargeLogs, AreCountedAndGetTheirRecordAtTheEnd) {
  TempDir dir;
  const std::int64_t hole = GetParam().hole;
  const std::string lines = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";
  {
    const int fd = ::open(dir.log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, hole), 0);
    ASSERT_EQ(::pwrite(fd, lines.data(), lines.size(), hole), static_cast<ssize_t>(lines.size()));
    ::close(fd);
  }
  // Reading gigabytes takes a while in a build without optimisation, or under an emulator.
  Job job(dir, {});
  const auto status = job.wait_for_end(4 * hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(job.standard_output(), report(3));
  EXPECT_EQ(job.standard_error(), "");
  struct stat st;
  ASSERT_EQ(::stat(dir.log().c_str(), &st), 0);
  ASSERT_GT(st.st_size, hole + static_cast<std::int64_t>(lines.size())) << "no record";
  const std::string tail = read_at(dir.log(), hole, static_cast<std::size_t>(st.st_size - hole));
  EXPECT_EQ(tail.substr(0, lines.size()), lines);
  const std::string record = tail.substr(lines.size());
  EXPECT_TRUE(is_record(record)) << testing::PrintToString(record);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeLogs,
                         testing::Values(LargeLog{"Past2GiB", std::int64_t{2148} << 20},
                                         LargeLog{"Past4GiB", std::int64_t{4100} << 20}),
                         oracle::ByName());

// Writes pieces at their offsets into a log of size bytes, the rest of it holes; false, with
// the reason, when this file system cannot hold a file that large.
bool make_sparse(const std::string& path, std::int64_t size,
                 const std::vector<std::pair<std::int64_t, std::string>>& pieces,
                 std::string* why_not) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return *why_not = std::strerror(errno), false;
  bool made = ::ftruncate(fd, size) == 0;
  if (!made) *why_not = "a file of " + std::to_string(size) + " bytes: " + std::strerror(errno);
  for (const auto& [offset, bytes] : pieces) {
    made = made &&
           ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  }
  ::close(fd);
  return made;
}

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

struct SparseLog {
  const char* name;
  std::int64_t size;
  std::vector<std::pair<std::int64_t, std::string>> pieces;  // data at an offset; holes around
  friend std::ostream& operator<<(std::ostream& os, const SparseLog& c) { return os << c.name; }
};

class SparseLogs : public testing::TestWithParam<SparseLog> {};

// Reading the holes byte for byte would take minutes for tens of gigabytes, and hours for a
// terabyte; a hole holds no line end, so they are passed over. The count is the same.
TEST_P(SparseLogs, AreCountedWithoutReadingTheirHoles) {
  if (program().windows) {
    GTEST_SKIP() << "the Windows build reads a hole as the zeros it holds: the system has no "
                    "cheap way to tell where holes are";
  }
  TempDir dir;
  const SparseLog& c = GetParam();
  std::string why_not;
  if (!make_sparse(dir.log(), c.size, c.pieces, &why_not)) {
    GTEST_SKIP() << "this file system cannot hold the log: " << why_not;
  }
  long long lines = 1;  // the run's own record
  for (const auto& piece : c.pieces)
    lines += std::count(piece.second.begin(), piece.second.end(), '\n');

  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(lines));
  struct stat st;
  ASSERT_EQ(::stat(dir.log().c_str(), &st), 0);
  const std::string record =
      read_at(dir.log(), c.size, static_cast<std::size_t>(st.st_size - c.size));
  EXPECT_TRUE(is_record(record)) << testing::PrintToString(record);
}

constexpr char kTwoLines[] = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";
constexpr std::int64_t kTwoLinesSize = sizeof kTwoLines - 1;

// Pieces of data at every gibibyte, some of them across a page boundary.
std::vector<std::pair<std::int64_t, std::string>> islands(int count) {
  std::vector<std::pair<std::int64_t, std::string>> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) pieces.emplace_back(i * kGiB + i % 3 * 4090, kTwoLines);
  return pieces;
}

INSTANTIATE_TEST_SUITE_P(Holes, SparseLogs,
                         testing::Values(SparseLog{"FortyGiBOfHoleBeforeTheLines",
                                                   40 * kGiB + kTwoLinesSize,
                                                   {{40 * kGiB, kTwoLines}}},
                                         SparseLog{"ATebibyteWithLinesAtBothEndsAndBetween",
                                                   1024 * kGiB,
                                                   {{0, kTwoLines},
                                                    {300 * kGiB + 7, "\n\r\n"},
                                                    {1024 * kGiB - kTwoLinesSize, kTwoLines}}},
                                         // The run's record then follows 64 GiB of zeros.
                                         SparseLog{"EndingInAHole", 64 * kGiB, {{0, kTwoLines}}},
                                         SparseLog{"ManyStretchesOfData", 32 * kGiB, islands(32)}),
                         oracle::ByName());

// The count's questions about holes (lseek's SEEK_HOLE and SEEK_DATA) answered with an error,
// by strace, or by the file itself. The run may only read the log, so it appends nothing and the
// count's questions are the first made of the log. Whatever the answers, the count ends, and
// every line is counted that the answers leave to be read.
struct HoleQueryCase {
  const char* name;
  const char* injection;  // strace's -e inject=... for lseek; none when null
  std::int64_t size;
  std::vector<std::pair<std::int64_t, std::string>> pieces;
  friend std::ostream& operator<<(std::ostream& os, const HoleQueryCase& c) { return os << c.name; }
};

class HoleQueries : public testing::TestWithParam<HoleQueryCase> {};

TEST_P(HoleQueries, EndTheCountWithEveryLineTheyLeave) {
  const HoleQueryCase& c = GetParam();
  if (program().windows) GTEST_SKIP() << "the Windows build asks the system nothing of holes";
  if (c.injection != nullptr) {
    if (program().emulated) GTEST_SKIP() << "strace would see the emulator's system calls";
    if (!run_quietly("command -v strace")) GTEST_SKIP() << "strace is not installed";
  }
  if (const auto reason = unprivileged_unavailable()) GTEST_SKIP() << *reason;
  TempDir dir;
  std::string why_not;
  if (!make_sparse(dir.log(), c.size, c.pieces, &why_not)) {
    GTEST_SKIP() << "this file system cannot hold the log: " << why_not;
  }
  ASSERT_EQ(::chmod(dir.log().c_str(), 0444), 0);
  long long lines = 0;
  for (const auto& piece : c.pieces)
    lines += std::count(piece.second.begin(), piece.second.end(), '\n');
  RunOptions options = {.unprivileged = true};
  if (c.injection != nullptr) {
    // A sanitized build's leak check cannot run under ptrace, and would fail the run's end.
    options.prefix = {"strace",       "-f",        "-qq",
                      "-o",           "/dev/null", "-P",
                      "registro.txt", "-e",        std::string("inject=") + c.injection};
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  }
  const RunResult result = run(dir, options);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(lines));
}

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Answers, HoleQueries,
    testing::Values(
        // A file system that cannot tell (EINVAL): all of the log is data.
        HoleQueryCase{"HolesCannotBeTold",
                      "lseek:error=EINVAL",
                      2 * kMiB + kTwoLinesSize,
                      {{0, kTwoLines}, {2 * kMiB, kTwoLines}}},
        // Every question for a hole answered as if the log had been cut short since it was
        // opened (ENXIO), the questions for data truthfully: the count does not ask again
        // where it asked before, but reads on.
        HoleQueryCase{"HolesAskedPastTheEnd",
                      "lseek:error=ENXIO:when=1+2",
                      2 * kMiB + kTwoLinesSize,
                      {{0, kTwoLines}, {2 * kMiB, kTwoLines}}},
        // The data after a hole cannot be found: the rest is read, hole and all.
        HoleQueryCase{"DataAfterAHoleCannotBeFound",
                      "lseek:error=EIO:when=2",
                      2 * kMiB + kTwoLinesSize,
                      {{0, kTwoLines}, {2 * kMiB, kTwoLines}}},
        // No data after the last hole (ENXIO, from the file system itself): a tebibyte of
        // hole, which reading would take hours, ends the count.
        HoleQueryCase{"NoDataAfterTheLastHole", nullptr, 1024 * kGiB, {{0, kTwoLines}}}),
    oracle::ByName());

std::string record(int i) {
  return std::to_string(1 + i % 28) + "-" + std::to_string(1 + i % 12) + "-2026  " +
         std::to_string(i % 24) + ":" + std::to_string(i % 60) + ":" + std::to_string(i * 7 % 60) +
         "\r\n";
}

// Records of varied lengths in a block whose own length is odd, so that the ranges' ends fall
// at every place within a record.
std::string records_of_varied_lengths() {
  std::string block;
  for (int i = 0; block.size() < (std::size_t{1} << 20); ++i) block += record(i);
  if (block.size() % 2 == 0) block += "x\n";
  return block;
}

// Pages that begin with an empty line and end with a line end: the ranges begin at page
// boundaries, so a range that read one byte too many or too few would count one line more or
// less.
std::string line_ends_around_every_page_boundary() {
  std::string block;
  while (block.size() < (std::size_t{1} << 20)) {
    std::string page = "\n";
    for (int i = 0; page.size() + record(i).size() + 2 <= 4096; ++i) page += record(i);
    page += std::string(4096 - page.size() - 1, 'x') + "\n";
    block += page;
  }
  return block;
}

struct BigLogCase {
  const char* name;
  std::string (*block)();  // written over and over
  friend std::ostream& operator<<(std::ostream& os, const BigLogCase& c) { return os << c.name; }
};

class BigLog : public testing::TestWithParam<BigLogCase> {};

// From some tens of megabytes on, the log is counted in ranges on several threads: every line
// still counts once, wherever the ranges end.
TEST_P(BigLog, CountsEveryLineOnceWhereverTheRangesEnd) {
  TempDir dir;
  const std::string block = GetParam().block();
  const auto block_lines = std::count(block.begin(), block.end(), '\n');
  constexpr int kBlocks = 100;
  {
    const int fd = ::open(dir.log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);
  }
  Job job(dir, {});
  const auto status = job.wait_for_end(4 * hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(job.standard_output(), report(kBlocks * block_lines + 1));
}

// Writes block over and over into a new log, every byte of it data; the lines it holds.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the log, then what it is made of
long long write_dense_log(const std::string& path, const std::string& block, int blocks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  for (int i = 0; i < blocks; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return -1;
    }
  }
  ::close(fd);
  return blocks * static_cast<long long>(std::count(block.begin(), block.end(), '\n'));
}

// The processors this test may run on, in order.
std::vector<int> usable_processors() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// A system out of processes or memory (ulimit -u, a container's pids limit) refuses every new
// thread: a log big enough for threads is then counted on the run's own, and every line counts.
TEST(DenseLog, IsCountedWholeWhenNoThreadCanStart) {
  if (program().windows) GTEST_SKIP() << "the fault is injected into Linux system calls";
  if (program().emulated) GTEST_SKIP() << "strace would see the emulator's system calls";
  if (!run_quietly("command -v strace")) GTEST_SKIP() << "strace is not installed";
  if (usable_processors().size() < 2) GTEST_SKIP() << "one processor: the count starts no thread";
  TempDir dir;
  const long long lines = write_dense_log(dir.log(), records_of_varied_lengths(), 48);
  ASSERT_GT(lines, 0);
  // A sanitized build's leak check starts a thread of its own at the end.
  Job job(dir, {.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                           "inject=clone3:error=EAGAIN", "-e", "inject=clone:error=EAGAIN"},
                .environment = {"ASAN_OPTIONS=detect_leaks=0"}});
  const auto status = job.wait_for_end(4 * hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(job.standard_output(), report(lines + 1));
  EXPECT_EQ(job.standard_error(), "");
}

// On one processor a log is one range, read in pieces that grow with it, for hundreds of
// megabytes, to the size of the read buffer and no further. Every byte is data, so that none is
// passed over as a hole. A sanitized build (the asan preset) reports a piece that outgrew its
// buffer; any build gets the count exact.
TEST(DenseLog, OfHundredsOfMebibytesIsCountedInOneRange) {
  const std::vector<int> cpus = usable_processors();
  if (cpus.empty()) GTEST_SKIP() << "the processors this test may use cannot be told";
  TempDir dir;
  const long long lines = write_dense_log(dir.log(), records_of_varied_lengths(), 320);
  ASSERT_GT(lines, 0);
  Job job(dir, {.prefix = {"taskset", "-c", std::to_string(cpus[0])}});
  const auto status = job.wait_for_end(4 * hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(job.standard_output(), report(lines + 1));
  EXPECT_EQ(job.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Logs, BigLog,
                         testing::Values(BigLogCase{"RecordsOfVariedLengths",
                                                    records_of_varied_lengths},
                                         BigLogCase{"LineEndsAroundEveryPageBoundary",
                                                    line_ends_around_every_page_boundary}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
