// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "line_count.hpp"
#include "oracles.hpp"

namespace contatore {
namespace {

// Checks that lines are counted by their LF bytes alone, both through count_line_ends and through
// each counter of line_counters() that can run on this CPU. Fixed buffers with known totals come
// first, then a short log cut in two at each position, then random buffers whose totals come from
// a plain byte loop. runs_here() has to be asked before count() is called, since a counter may
// need instructions this CPU lacks.
std::uint64_t count(const std::string& bytes) {
  return count_line_ends(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint64_t count_byte_by_byte(const unsigned char* data, std::size_t size) {
  std::uint64_t lines = 0;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  return lines;
}

// bytes carries its own length, so a case may hold NULs; a literal with NULs inside needs the s
// suffix, or the string would end at the first one.
struct CountCase {
  const char* name;
  std::string bytes;
  std::uint64_t lines;
  friend std::ostream& operator<<(std::ostream& os, const CountCase& c) { return os << c.name; }
};

class LineEnds : public testing::TestWithParam<CountCase> {};

TEST_P(LineEnds, CountsEachLfOnce) {
  EXPECT_EQ(count(GetParam().bytes), GetParam().lines);
  const auto* data = reinterpret_cast<const unsigned char*>(GetParam().bytes.data());
  for (const LineCounter& counter : line_counters()) {
    if (!counter.runs_here()) continue;
    EXPECT_EQ(counter.count(data, GetParam().bytes.size()), GetParam().lines) << counter.name;
  }
}

using namespace std::string_literals;

// In HighBytes, 0x8a is LF with the top bit set: a counter that ignored that bit would find 4 line
// ends, not 3.
INSTANTIATE_TEST_SUITE_P(
    Buffers, LineEnds,
    testing::Values(CountCase{"Empty", "", 0}, CountCase{"NoLineEnd", "7-10-2026  9:5:3", 0},
                    CountCase{"CrLf", "a\r\nb\r\n", 2}, CountCase{"LfAlone", "a\nb\n", 2},
                    CountCase{"CrAlone", "a\rb\r", 0}, CountCase{"CrCrLf", "a\r\r\n", 1},
                    CountCase{"EmptyLines", "\r\n\r\n\n\n", 4},
                    CountCase{"TextAfterLastLineEnd", "a\r\nb", 1},
                    CountCase{"NulBytes", "\0\n\0\0\n\0"s, 2},
                    CountCase{"CtrlZ", "a\x1a\r\nb\r\n", 2},
                    CountCase{"HighBytes", "\xff\n\x8a\xe9\n\x0a"s, 3},
                    CountCase{"JustUnderOneVectorBlock", std::string(63, '\n'), 63},
                    // Past 255 blocks of 64 bytes, a per-lane byte counter would wrap.
                    CountCase{"AllLineEndsPastLaneCapacity", std::string(255 * 64 * 3 + 17, '\n'),
                              255 * 64 * 3 + 17},
                    CountCase{"LongLineEndingLate", std::string(1 << 20, 'x') + "\n", 1}),
    oracle::ByName());

// A cut at 16 parts the first CR from its LF: the halves then give 0 and 2, while a cut at 17
// gives 1 and 1.
TEST(LineEnds, SplitBufferCountsLikeOneBuffer) {
  const std::string log = "1-1-2027  0:0:0\r\n2-1-2027  0:0:0\r\n";
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    EXPECT_EQ(count(log.substr(0, cut)) + count(log.substr(cut)), 2u) << "cut at " << cut;
  }
}

// Every build of the counter this CPU runs, and the one in use, against a plain byte loop, at
// every alignment and many lengths and densities.
TEST(LineEnds, EveryCounterMatchesAByteLoopOnRandomBuffers) {
  std::vector<const LineCounter*> counters;
  for (const LineCounter& counter : line_counters()) {
    std::printf("%s counter: %s\n", counter.name,
                counter.runs_here() ? "compared" : "not run, this CPU lacks it");
    if (counter.runs_here()) counters.push_back(&counter);
  }
  // Fatal, because the next check indexes the first counter: one that runs here proves the list
  // has an element.
  ASSERT_FALSE(counters.empty());
  EXPECT_STREQ(line_counters()[0].name, "generic");  // runs anywhere

  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that a failure repeats
  std::mt19937_64 random(20261220);
  // The 64 spare bytes leave room for the offset: at most 63 + 299,999 = 300,062 bytes are
  // reached.
  std::vector<unsigned char> storage(300'000 + 64);
  for (int round = 0; round < 400; ++round) {
    const unsigned density = 1u + static_cast<unsigned>(random() % 200);  // one LF in `density`
    for (auto& byte : storage) {
      // The random byte can itself be LF, so density is only approximate; expected is therefore
      // counted from the finished buffer. A density of 1 makes each byte an LF.
      byte = random() % density == 0 ? '\n' : static_cast<unsigned char>(random());
    }
    const std::size_t offset = random() % 64;
    const std::size_t size = round < 200 ? random() % 2000 : random() % 300'000;
    const unsigned char* data = storage.data() + offset;
    const std::uint64_t expected = count_byte_by_byte(data, size);
    ASSERT_EQ(count_line_ends(data, size), expected)
        << "offset " << offset << ", size " << size << ", density " << density;
    for (const LineCounter* counter : counters) {
      ASSERT_EQ(counter->count(data, size), expected)
          << counter->name << ", offset " << offset << ", size " << size << ", density " << density;
    }
  }
}

}  // namespace
}  // namespace contatore
