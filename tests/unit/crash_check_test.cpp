// SPDX-License-Identifier: MIT
// The crash replay's check of a log after a cut (tests/replay/crash_check.hpp), on logs made by
// hand: each fault it must find, and the torn tails it must leave to the next run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "oracles.hpp"
#include "replay/crash_check.hpp"

namespace {

constexpr const char* kEarlier = "1-1-2025  0:0:1\r\n";
constexpr const char* kA = "1-1-2026  0:0:1\r\n";
constexpr const char* kB = "1-1-2026  0:0:2\r\n";
constexpr const char* kC = "1-1-2026  0:0:3\r\n";

struct CheckCase {
  const char* name;
  std::string log;
  std::string found;  // the start of the one finding, or empty for none
  friend std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }
};

class CrashCheck : public testing::TestWithParam<CheckCase> {};

// Runs A and B reported 3 (A's count, with the earlier line) before the cut; C only wrote.
TEST_P(CrashCheck, FindsWhatACutMustNotLeave) {
  const CheckCase& c = GetParam();
  const replay::CrashExpectation expected = {kEarlier, {kA, kB, kC}, {kA, kB}, 3};
  const auto found = replay::violations(c.log, expected);
  if (c.found.empty()) {
    EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
  } else {
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
    EXPECT_EQ(found[0].rfind(c.found, 0), 0u) << found[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CrashCheck,
    testing::Values(
        CheckCase{"Whole", std::string(kEarlier) + kB + kA, ""},
        CheckCase{"WithARecordNotYetReported", std::string(kEarlier) + kA + kC + kB, ""},
        CheckCase{"TornTailOfNuls", std::string(kEarlier) + kA + kB + std::string(20, '\0'), ""},
        CheckCase{"TornTailOfARecord", std::string(kEarlier) + kA + kB + "1-1-2026  0:", ""},
        CheckCase{"ReportedRecordMissing", std::string(kEarlier) + kA + kC,
                  "a reported record is missing"},
        CheckCase{"RecordTwice", std::string(kEarlier) + kA + kB + kA, "a record twice"},
        CheckCase{"NulsJoinedToARecord",
                  std::string(kEarlier) + kA + kB + std::string(17, '\0') + kC,
                  "a line no run wrote"},
        CheckCase{"NulsInsideALine",
                  std::string(kEarlier) + kA + kB + "1-1-2026" + std::string(8, '\0') + "\r\n",
                  "a line no run wrote"},
        // What a tear at a block edge leaves of C, which no run reported, joined by the next
        // record; not so for a part of a reported record, nor for any other text.
        CheckCase{"TornRecordJoinedByTheNext",
                  std::string(kEarlier) + kA + kB + "1-1-2026  0:" + kC, ""},
        CheckCase{"TornRecordJoinedByAReportedOne",
                  std::string(kEarlier) + kA + "1-1-2026  0:0:" + kB, ""},
        CheckCase{"ReportedRecordTornAndJoined",
                  std::string(kEarlier) + kA + kB + "1-1-2026  0:0:2" + kC, "a line no run wrote"},
        CheckCase{"TextJoinedToARecord", std::string(kEarlier) + kA + kB + "xyz" + kC,
                  "a line no run wrote"},
        CheckCase{"EarlierLinesChanged", std::string(kA) + kB, "the lines the log held before"}),
    oracle::ByName());

// Fewer complete lines than a reported count, each line being a record that belongs there.
TEST(CrashCheck, FindsACountAboveTheLinesKept) {
  const replay::CrashExpectation expected = {kEarlier, {kA, kB}, {kA}, 3};
  const auto found = replay::violations(std::string(kEarlier) + kA, expected);
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
  EXPECT_EQ(found[0], "a run reported 3 and the log holds 2 complete lines");
}

}  // namespace
