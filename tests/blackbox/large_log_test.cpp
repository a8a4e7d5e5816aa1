// Logs larger than 2 and 4 GiB: a 32-bit build without 64-bit file offsets cannot open them, and
// a size held in 32 bits would count only part of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>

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

}  // namespace
