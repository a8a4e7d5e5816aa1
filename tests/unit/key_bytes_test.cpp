#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "key_bytes.hpp"
#include "terminfo_keys.hpp"

namespace contatore {
namespace {

bool complete(const std::string& bytes, std::size_t size) {
  return key_bytes_complete(reinterpret_cast<const unsigned char*>(bytes.data()), size);
}

// How a key string is written in the terminfo database's own notation.
std::string visible(const std::string& bytes) {
  std::string shown;
  for (const unsigned char b : bytes) {
    char octal[8];
    if (b == 0x1B) {
      shown += "\\E";
    } else if (b < 0x20) {
      shown += '^';
      shown += static_cast<char>(b + 0x40);
    } else if (b == 0x7F) {
      shown += "^?";
    } else if (b > 0x7F) {
      if (std::snprintf(octal, sizeof octal, "\\%03o", b) > 0) shown += octal;
    } else if (b == ' ') {
      shown += "\\s";
    } else {
      shown += static_cast<char>(b);
    }
  }
  return shown;
}

// A key that begins with a printable character, Tab or a line end is taken for that key alone,
// at once: typed ahead, it must not take the next key with it.
bool begins_with_plain_key(const std::string& bytes) {
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  return bytes.size() > 1 &&
         ((first >= 0x20 && first <= 0x7E) || first == '\t' || first == '\r' || first == '\n');
}

// Every key of every terminal in the terminfo database, read byte by byte as the pause reads it,
// is whole at no byte before its last: nothing of it is left for the shell. At its last byte it
// is whole, or it waits for what may follow (another terminal's key may start with it, or its
// shape has no sure end), and the reader ends it when nothing comes.
TEST(TerminfoKeys, NoKeyEndsBeforeItsLastByte) {
  int at_last_byte = 0, when_nothing_follows = 0, plain_first = 0, failures = 0;
  for (const terminfo::Key& key : terminfo::kKeys) {
    const std::string bytes = key.bytes;
    const std::string name = visible(bytes) + " (" + key.capability + " of " + key.terminal +
                             " and " + std::to_string(key.terminals - 1) + " more)";
    if (begins_with_plain_key(bytes)) {
      ++plain_first;
      EXPECT_TRUE(complete(bytes, 1)) << name << " does not end at its plain first key";
      continue;
    }
    std::size_t early = 0;
    for (std::size_t size = 1; size < bytes.size() && early == 0; ++size) {
      if (complete(bytes, size)) early = size;
    }
    if (early != 0) {
      if (++failures <= 20) ADD_FAILURE() << name << " ends after " << early << " bytes";
      continue;
    }
    if (complete(bytes, bytes.size())) {
      ++at_last_byte;
    } else {
      ++when_nothing_follows;
    }
  }
  std::printf(
      "Checked %d key strings of %d terminals in the terminfo database, %zu distinct: %d end at "
      "their last byte, %d when nothing follows them in time, %d at their plain first key.\n",
      terminfo::kStrings, terminfo::kTerminals, terminfo::kKeys.size(), at_last_byte,
      when_nothing_follows, plain_first);
  EXPECT_EQ(failures, 0) << "keys that end before their last byte";
  EXPECT_GE(terminfo::kStrings, 100)
      << "the terminfo database the tests were built with holds almost no key strings: "
         "are ncurses-base, ncurses-term and ncurses-bin installed?";
}

// A key typed with no other key behind it and nothing another terminal adds to it.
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
    testing::Values(KeyCase{"Letter", "a"}, KeyCase{"Space", " "}, KeyCase{"Tilde", "~"},
                    KeyCase{"Tab", "\t"}, KeyCase{"Enter", "\r"}, KeyCase{"EnterAsLineFeed", "\n"},
                    KeyCase{"CtrlC", "\x03"}, KeyCase{"Nul", std::string(1, '\0')},
                    KeyCase{"Delete", "\x7f"}, KeyCase{"TwoByteUtf8", "\xc3\xa9"},
                    KeyCase{"ThreeByteUtf8", "\xe2\x82\xac"},
                    KeyCase{"FourByteUtf8", "\xf0\x9f\x98\x80"}, KeyCase{"CursorUp", "\x1b[A"},
                    KeyCase{"F2", "\x1bOQ"}, KeyCase{"F5", "\x1b[15~"},
                    KeyCase{"ShiftF5", "\x1b[15;2~"}, KeyCase{"CtrlRight", "\x1b[1;5C"},
                    KeyCase{"DeleteKey", "\x1b[3~"}, KeyCase{"LinuxConsoleF1", "\x1b[[A"},
                    KeyCase{"AltUp", "\x1b\x1b[A"}, KeyCase{"AltEAcute", "\x1b\xc3\xa9"},
                    KeyCase{"AltEnter", "\x1b\r"},
                    KeyCase{"AltLetterAndCarriageReturn",
                            "\x1b"
                            "a\r"},
                    KeyCase{"CtrlAKeyAndCarriageReturn", "\x01@\r"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys that another terminal's key begins with, or that have no sure end, wait for what comes
// with them; the reader ends them when nothing does.
TEST(TerminalKeys, AKeyThatMayGoOnWaitsForWhatComesWithIt) {
  for (const std::string& key : {
           std::string("\x1b"),  // Escape alone
           std::string("\x1b\x1b"),
           std::string("\x1b"
                       "a"),       // Alt with a letter
           std::string("\x1bOP"),  // F1
           std::string("\x01"),    // Ctrl+A
           std::string("\x1e"
                       "x"),
           std::string("\x1b[1u"),
       }) {
    EXPECT_FALSE(complete(key, key.size())) << visible(key);
  }
}

TEST(TerminalKeys, ATypedKeyEndsBeforeTheKeyTypedAfterIt) {
  for (const char* keys : {"ab", " b", "~b", "\tb", "\nb"}) {
    EXPECT_TRUE(complete(keys, 1)) << visible(keys);
  }
  EXPECT_TRUE(complete("\x1b[Aq", 3));
  EXPECT_TRUE(complete("\xc3\xa9z", 2));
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
  EXPECT_TRUE(complete("\xfe", 1));
  EXPECT_TRUE(complete("\x81", 1));
}

TEST(TerminalKeys, AnEndlessSequenceStopsAtTheLimit) {
  for (const std::string& endless :
       {"\x1b[" + std::string(kMaxKeyBytes, '1'), "\x1b" + std::string(kMaxKeyBytes, 'a'),
        "\x01" + std::string(kMaxKeyBytes, 'b')}) {
    EXPECT_FALSE(complete(endless, kMaxKeyBytes - 1)) << visible(endless);
    EXPECT_TRUE(complete(endless, kMaxKeyBytes)) << visible(endless);
  }
}

}  // namespace
}  // namespace contatore
