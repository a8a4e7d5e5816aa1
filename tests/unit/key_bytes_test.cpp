#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "key_pause.hpp"

namespace contatore {
namespace {

bool complete(const std::string& bytes, std::size_t size) {
  return key_bytes_complete(reinterpret_cast<const unsigned char*>(bytes.data()), size);
}

struct KeyCase {
  const char* name;
  std::string bytes;  // all that one key sends
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class TerminalKey : public testing::TestWithParam<KeyCase> {};

// Read one byte at a time, a key is whole at its last byte and at no byte before.
TEST_P(TerminalKey, IsWholeAtItsLastByteAndNotBefore) {
  const std::string& bytes = GetParam().bytes;
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(complete(bytes, size)) << "after " << size << " bytes";
  }
  EXPECT_TRUE(complete(bytes, bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKey,
    testing::Values(KeyCase{"Letter", "a"}, KeyCase{"Enter", "\r"}, KeyCase{"CtrlC", "\x03"},
                    KeyCase{"Nul", std::string(1, '\0')}, KeyCase{"Delete", "\x7f"},
                    KeyCase{"TwoByteUtf8", "\xc3\xa9"}, KeyCase{"ThreeByteUtf8", "\xe2\x82\xac"},
                    KeyCase{"FourByteUtf8", "\xf0\x9f\x98\x80"}, KeyCase{"CursorUp", "\x1b[A"},
                    KeyCase{"F1", "\x1bOP"}, KeyCase{"F5", "\x1b[15~"},
                    KeyCase{"ShiftF5", "\x1b[15;2~"}, KeyCase{"CtrlRight", "\x1b[1;5C"},
                    KeyCase{"DeleteKey", "\x1b[3~"}, KeyCase{"LinuxConsoleF1", "\x1b[[A"},
                    KeyCase{"AltA",
                            "\x1b"
                            "a"},
                    KeyCase{"AltUp", "\x1b\x1b[A"}, KeyCase{"AltEAcute", "\x1b\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalKeys, EscapeAloneWaitsForWhatComesWithIt) {
  EXPECT_FALSE(complete("\x1b", 1));
  EXPECT_FALSE(complete("\x1b\x1b", 2));
}

TEST(TerminalKeys, ABrokenSequenceEndsWhereItBreaks) {
  EXPECT_TRUE(
      complete("\xc3"
               "a",
               2));
  EXPECT_TRUE(
      complete("\xe2\x82"
               "b",
               3));
  EXPECT_TRUE(complete("\x1b[1\n", 4));
  EXPECT_TRUE(complete("\xff", 1));
  EXPECT_TRUE(complete("\x80", 1));
}

TEST(TerminalKeys, AnEndlessSequenceStopsAtTheLimit) {
  const std::string endless = "\x1b[" + std::string(kMaxKeyBytes, '1');
  EXPECT_FALSE(complete(endless, kMaxKeyBytes - 1));
  EXPECT_TRUE(complete(endless, kMaxKeyBytes));
}

}  // namespace
}  // namespace contatore
