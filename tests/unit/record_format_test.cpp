// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "execution_log.hpp"
#include "oracles.hpp"
#include "run_sequence.hpp"

namespace contatore {
namespace {

// Checks the exact bytes of the two texts the program formats: the record of a run, from six clock
// fields, and the sentence that reports the count. The record ends with CR LF on every platform,
// while the report's line end follows the platform. Each case pairs an input with its full
// expected text, so a changed space or a padded digit fails.
struct RecordCase {
  const char* name;
  RunRecord record;
  const char* line;
  friend std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.name; }
};

class RecordFormat : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordFormat, WritesUnpaddedFieldsDayFirstWithTwoSpacesAndCrLf) {
  EXPECT_EQ(format_run_record(GetParam().record).view(), GetParam().line);
}

// Fields go in as day, month, year, hour, minute, second. A second of 60 is written as it comes,
// neither rejected nor carried into the next minute.
INSTANTIATE_TEST_SUITE_P(
    Readings, RecordFormat,
    testing::Values(
        RecordCase{"MorningInOctober", {7, 10, 2026, 9, 5, 3}, "7-10-2026  9:5:3\r\n"},
        RecordCase{"FirstSecondOfAYear", {1, 1, 2027, 0, 0, 0}, "1-1-2027  0:0:0\r\n"},
        RecordCase{"LastSecondOfAYear", {31, 12, 2026, 23, 59, 59}, "31-12-2026  23:59:59\r\n"},
        RecordCase{"TenOnTheDot", {10, 10, 2010, 10, 10, 10}, "10-10-2010  10:10:10\r\n"},
        RecordCase{"LeapSecond", {30, 6, 2016, 23, 59, 60}, "30-6-2016  23:59:60\r\n"},
        RecordCase{"FiveDigitYear", {2, 3, 10000, 4, 5, 6}, "2-3-10000  4:5:6\r\n"}),
    oracle::ByName());

// The lowest int is the longest to write, 11 characters with its sign: six of them, six separator
// characters and CR LF make 74. The doubled hyphens are a separator followed by a minus sign.
TEST(RecordFormat, FitsAnyClockValues) {
  constexpr int kMin = std::numeric_limits<int>::min();
  const std::string line(format_run_record({kMin, kMin, kMin, kMin, kMin, kMin}).view());
  EXPECT_EQ(line, "-2147483648--2147483648--2147483648  -2147483648:-2147483648:-2147483648\r\n");
}

struct ReportCase {
  std::int64_t count;
  const char* sentence;
  friend std::ostream& operator<<(std::ostream& os, const ReportCase& c) { return os << c.count; }
};

class RunReport : public testing::TestWithParam<ReportCase> {};

// Text on Windows ends its lines with CR LF; everywhere else with LF.
#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

TEST_P(RunReport, SaysVolteForEveryCountAndEndsWithThePlatformLineEnd) {
  EXPECT_EQ(format_run_report(GetParam().count).view(),
            std::string(GetParam().sentence) + kLineEnd);
}

// 2147483648 is one more than a 32-bit int holds, so a count narrowed on its way to the text would
// show here.
INSTANTIATE_TEST_SUITE_P(
    Counts, RunReport,
    testing::Values(ReportCase{1, "Il programma e' stato eseguito 1 volte"},
                    ReportCase{10, "Il programma e' stato eseguito 10 volte"},
                    ReportCase{0, "Il programma e' stato eseguito 0 volte"},
                    ReportCase{1234567, "Il programma e' stato eseguito 1234567 volte"},
                    ReportCase{2147483648, "Il programma e' stato eseguito 2147483648 volte"},
                    ReportCase{std::numeric_limits<std::int64_t>::max(),
                               "Il programma e' stato eseguito 9223372036854775807 volte"}));

}  // namespace
}  // namespace contatore
