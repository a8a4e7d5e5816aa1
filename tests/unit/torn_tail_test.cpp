// SPDX-License-Identifier: MIT
// The tail of NUL bytes that a torn record leaves, told apart from every tail that stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "oracles.hpp"
#include "torn_tail.hpp"

namespace contatore {
namespace {

using namespace std::string_literals;

struct TailCase {
  const char* name;
  std::string log;  // the whole log; the run shows the function at most its last window of it
  std::size_t cut;
  friend std::ostream& operator<<(std::ostream& os, const TailCase& c) { return os << c.name; }
};

class TornTail : public testing::TestWithParam<TailCase> {};

TEST_P(TornTail, IsEveryNulAtTheEndUpToTheLongestTornTail) {
  const TailCase& c = GetParam();
  const std::size_t shown = std::min(c.log.size(), kTornTailWindow);
  const auto* tail = reinterpret_cast<const unsigned char*>(c.log.data() + c.log.size() - shown);
  EXPECT_EQ(torn_tail_size({tail, shown}), c.cut);
}

constexpr char kLine[] = "1-1-2026  0:0:0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Tails, TornTail,
    testing::Values(
        TailCase{"OneNul", kLine + "\0"s, 1},
        TailCase{"SixtyFiveNuls", kLine + std::string(65, '\0'), 65},
        // Several runs' records, torn at once.
        TailCase{"TwoHundredNuls", kLine + std::string(200, '\0'), 200},
        TailCase{"TheLongestTail", kLine + std::string(kMaxTornTail, '\0'), kMaxTornTail},
        TailCase{"OneNulMoreIsKept", kLine + std::string(kMaxTornTail + 1, '\0'), 0},
        TailCase{"AfterAnLfOnlyLineEnd", "a\n" + std::string(22, '\0'), 22},
        TailCase{"AfterACr", "a\r" + std::string(22, '\0'), 22},
        // A record torn inside its line.
        TailCase{"AfterPartOfARecord", kLine + "1-1-2026  9:0:"s + std::string(3, '\0'), 3},
        TailCase{"FollowedByText", kLine + std::string(22, '\0') + "ab", 0},
        TailCase{"NothingButOneNul", "\0"s, 1},
        TailCase{"NothingButTheLongestTail", std::string(kMaxTornTail, '\0'), kMaxTornTail},
        TailCase{"NothingButOneNulMore", std::string(kMaxTornTail + 1, '\0'), 0},
        TailCase{"NoNul", std::string(kLine), 0}, TailCase{"Empty", "", 0}),
    oracle::ByName());

}  // namespace
}  // namespace contatore
