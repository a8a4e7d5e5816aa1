// SPDX-License-Identifier: MIT
// Counting an open log: the split into ranges for threads, and counts of real files through
// every way of reading them, against a plain byte loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "log_count.hpp"
#include "oracles.hpp"
#include "platform.hpp"

namespace contatore {
namespace {

struct Split {
  const char* name;
  std::uint64_t begin;
  std::uint64_t end;
  unsigned parts;
  friend std::ostream& operator<<(std::ostream& os, const Split& c) { return os << c.name; }
};

class RangeSplit : public testing::TestWithParam<Split> {};

// The ranges follow each other with no gap and no overlap, begin on page boundaries, and none
// is more than a page longer than an even share.
TEST_P(RangeSplit, TilesTheStretchInEvenPageAlignedRanges) {
  const Split& c = GetParam();
  const std::uint64_t size = c.end - c.begin;
  EXPECT_EQ(range_begin(c.begin, c.end, c.parts, 0), c.begin);
  EXPECT_EQ(range_begin(c.begin, c.end, c.parts, c.parts), c.end);
  for (unsigned part = 0; part < c.parts; ++part) {
    const std::uint64_t from = range_begin(c.begin, c.end, c.parts, part);
    const std::uint64_t to = range_begin(c.begin, c.end, c.parts, part + 1);
    ASSERT_LE(from, to) << "range " << part;
    if (part > 0 && from > c.begin) {
      EXPECT_EQ(from % 4096, 0u) << "range " << part;
    }
    EXPECT_LE(to - from, size / c.parts + 4096 + 1) << "range " << part;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, RangeSplit,
    testing::Values(Split{"OneGiBInEight", 0, std::uint64_t{1} << 30, 8},
                    Split{"OddSizeInThree", 0, (std::uint64_t{100} << 20) + 12345, 3},
                    Split{"AfterAHole", (std::uint64_t{5} << 30) + 8192,
                          (std::uint64_t{5} << 30) + (std::uint64_t{77} << 20) + 3, 7},
                    Split{"SmallerThanAPagePerPart", 4096, 4096 + 5000, 8},
                    Split{"Empty", 4096, 4096, 4},
                    // size * part would pass 64 bits
                    Split{"NearTheLargestOffset", 0, (std::uint64_t{1} << 63) - 1, 8}),
    oracle::ByName());

std::uint64_t count_byte_by_byte(const std::string& bytes) {
  std::uint64_t lines = 0;
  for (const char byte : bytes) lines += byte == '\n';
  return lines;
}

// A file of the test's own, removed afterwards, opened the way the log is.
class LogFile : public testing::Test {
 protected:
  void TearDown() override {
    if (file_ != platform::kNoFile) platform::close(file_);
    std::filesystem::remove(path_);
  }

  // Writes bytes and opens the file; size is what the open saw.
  platform::File open(const std::string& bytes, std::uint64_t* size) {
    std::ofstream(path_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    BusyDeadline busy;
    file_ = platform::open_for_reading(path_.string().c_str(), size, busy);
    return file_;
  }

 private:
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() /
      ("contatore-log-count-" +
       std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
  platform::File file_ = platform::kNoFile;
};

// Random text with line ends on each side of, and at, every place a count splits the file: the
// ends of the thread ranges for every number of threads, and of the read pieces within them,
// which are whole multiples of the first piece's size from the start of their range.
std::string log_with_line_ends_at_every_split(std::size_t size) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that a failure repeats
  std::mt19937_64 random(20261220);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = random() % 40 == 0 ? '\n' : static_cast<char>(random());
  std::vector<std::uint64_t> splits;
  for (unsigned parts = 1; parts <= platform::kMaxThreads; ++parts) {
    for (unsigned part = 0; part < parts; ++part) {
      for (std::uint64_t at = range_begin(0, size, parts, part); at < size; at += kFirstReadSize) {
        splits.push_back(at);
      }
    }
  }
  for (const std::uint64_t at : splits) {
    for (std::uint64_t i = at == 0 ? 0 : at - 1; i <= at + 1 && i < size; ++i) bytes[i] = '\n';
  }
  return bytes;
}

TEST_F(LogFile, EveryNumberOfThreadsCountsWhatOneThreadCounts) {
  // Past three buffers in all, so that each range of two or three threads reads several pieces.
  const std::string bytes = log_with_line_ends_at_every_split((std::size_t{3} << 20) + 4321);
  std::uint64_t size = 0;
  const platform::File file = open(bytes, &size);
  ASSERT_NE(file, platform::kNoFile);
  ASSERT_EQ(size, bytes.size());
  const std::uint64_t expected = count_byte_by_byte(bytes);
  EXPECT_EQ(count_file_line_ends(file, size), expected) << "the program's own way";
  EXPECT_EQ(count_file_line_ends(file, size, UINT64_MAX, 1), expected) << "one thread";
  for (unsigned threads = 2; threads <= platform::kMaxThreads; ++threads) {
    EXPECT_EQ(count_file_line_ends(file, size, 0, threads), expected) << threads << " threads";
  }
}

// The file ends before the size it had at the open: each range stops where the data does.
TEST_F(LogFile, ALogCutShortCountsWhatIsLeft) {
  const std::string bytes = log_with_line_ends_at_every_split((std::size_t{2} << 20) + 99);
  std::uint64_t size = 0;
  const platform::File file = open(bytes, &size);
  ASSERT_NE(file, platform::kNoFile);
  const std::uint64_t at_open = size * 3;  // as if two thirds were cut off since
  const std::uint64_t expected = count_byte_by_byte(bytes);
  EXPECT_EQ(count_file_line_ends(file, at_open, UINT64_MAX, 1), expected) << "one thread";
  for (const unsigned threads : {2u, 3u, platform::kMaxThreads}) {
    EXPECT_EQ(count_file_line_ends(file, at_open, 0, threads), expected) << threads << " threads";
  }
}

// The size at the open bounds the count: what was appended since is not read.
TEST_F(LogFile, ALogGrownMeanwhileCountsToItsSizeAtTheOpen) {
  const std::string bytes = log_with_line_ends_at_every_split(std::size_t{1} << 20);
  std::uint64_t size = 0;
  const platform::File file = open(bytes, &size);
  ASSERT_NE(file, platform::kNoFile);
  const std::uint64_t at_open = size / 2 + 3;
  const std::uint64_t expected = count_byte_by_byte(bytes.substr(0, at_open));
  EXPECT_EQ(count_file_line_ends(file, at_open, UINT64_MAX, 1), expected) << "one thread";
  EXPECT_EQ(count_file_line_ends(file, at_open, 0, 5), expected) << "5 threads";
}

}  // namespace
}  // namespace contatore
