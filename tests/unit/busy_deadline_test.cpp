// SPDX-License-Identifier: MIT
// The one deadline a run's opens keep to while the log is busy: each case is the times at which
// one open after another found the log busy, and the answers they must get.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "busy_deadline.hpp"
#include "oracles.hpp"

namespace contatore {
namespace {

struct Busy {
  std::uint32_t now;  // when an open found the log busy, ms
  bool try_again;
};

struct DeadlineCase {
  const char* name;
  std::vector<Busy> answers;
  friend std::ostream& operator<<(std::ostream& os, const DeadlineCase& c) { return os << c.name; }
};

class Deadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadline, IsSetByTheFirstBusyOpenAndKeptByEveryLaterOne) {
  BusyDeadline busy;
  for (const Busy& b : GetParam().answers) {
    EXPECT_EQ(busy.try_again(b.now), b.try_again) << "found busy at " << b.now << " ms";
  }
}

constexpr std::uint32_t kWrap = UINT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Opens, Deadline,
    testing::Values(
        // The append's open waits out the second; the count's open, found busy at once after,
        // does not wait again.
        DeadlineCase{"HeldThroughout",
                     {{5000, true}, {5500, true}, {5999, true}, {6000, false}, {6001, false}}},
        // The append's open got the log after 400 ms; the count's open has the 600 ms left.
        DeadlineCase{"LetGoThenTakenAgain",
                     {{100, true}, {500, true}, {700, true}, {1099, true}, {1100, false}}},
        // The first busy open sets the deadline, not the start of the run.
        DeadlineCase{"FirstBusyLate", {{900000, true}, {900999, true}, {901000, false}}},
        DeadlineCase{"AcrossAWrapOfTheClock",
                     {{kWrap - 10, true}, {5, true}, {988, true}, {989, false}}},
        // Once it has said no, it stays no, even when the clock comes round to the start again.
        DeadlineCase{"OverForGood", {{0, true}, {1000, false}, {0, false}, {500, false}}}),
    oracle::ByName());

}  // namespace
}  // namespace contatore
