// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "given_up_keys.hpp"
#include "key_bytes.hpp"
#include "old_keys.hpp"
#include "oracles.hpp"
#include "terminfo_keys.hpp"

namespace contatore {
namespace {

using enum Arrival;

// What the reader makes of the front of `bytes`: how many bytes it takes for the key, and
// whether they end the wait.
struct Read {
  std::size_t taken;
  bool ends_wait;
};

// The reader with the bytes of `first` arriving in one write (or, as `within` says, typed ahead
// or one by one), then those of `next` arriving as `then` says: in a write of their own, or
// in the same write as `first` when both say kSameWrite.
Read read_key(const std::string& first, Arrival within = kSameWrite, const std::string& next = "",
              Arrival then = kLater) {
  const std::string bytes = first + next;
  const bool one_write = within == kSameWrite && then == kSameWrite;
  KeyBytes key;
  std::size_t i = 0;
  const auto belongs = [&] {
    const bool in_first = i < first.size();
    const std::size_t write_end = in_first && !one_write ? first.size() : bytes.size();
    return key.next_byte_belongs(in_first ? within : then, write_end - i);
  };
  while (i < bytes.size() && (i == 0 || belongs())) key.add(static_cast<unsigned char>(bytes[i++]));
  return {i, key.ends_wait()};
}

std::size_t taken(const std::string& first, Arrival within = kSameWrite,
                  const std::string& next = "", Arrival then = kLater) {
  return read_key(first, within, next, then).taken;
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

// A key string longer than its plain first key, which is taken alone, at once: typed ahead, it
// must not take the next key with it.
bool begins_with_plain_key(const std::string& bytes) {
  return bytes.size() > 1 && oracle::begins_with_plain_key(bytes);
}

// Every key of every terminal in the terminfo database, sent in one write as a terminal sends
// a key, is taken whole: nothing of it is left for the shell, but for the old keys given up,
// which are taken as the present-day key they start with. Typed ahead, with another key queued
// behind it, it is taken at most whole, never with a byte of the next key, unless it is no key
// of a present-day terminal at all but the start of one (Escape [, say), which then takes its
// rest from what follows.
TEST(TerminfoKeys, SentTogetherEachIsTakenWholeAndTypedAheadNoMore) {
  int whole = 0, shorter = 0, unfinished = 0, plain_first = 0, given_up = 0, failures = 0;
  for (const terminfo::Key& key : terminfo::kKeys) {
    const std::string bytes(key.bytes);
    const std::string name = visible(bytes) + " (" + key.capability + " of " + key.terminal +
                             " and " + std::to_string(key.terminals - 1) + " more)";
    if (begins_with_plain_key(bytes)) {
      ++plain_first;
      EXPECT_EQ(taken(bytes), 1U) << name << " does not end at its plain first key";
      continue;
    }
    KeyBytes alone;
    for (const char c : bytes) alone.add(static_cast<unsigned char>(c));
    const bool is_start_of_a_key = alone.next_byte_belongs(kTypedAhead, 0);
    const std::size_t typed_ahead = taken(bytes, kTypedAhead, "\x1b[A", kTypedAhead);
    if (terminfo::is_given_up(key)) {
      ++given_up;
      EXPECT_LE(typed_ahead + 3, bytes.size()) << name << " is given up, but not that long";
      EXPECT_EQ(typed_ahead, terminfo::present_day_part(key.bytes)) << name;
      EXPECT_EQ(taken(bytes), typed_ahead) << name << " is given up, yet taken sent together";
      continue;
    }
    if (taken(bytes) != bytes.size() || (typed_ahead > bytes.size() && !is_start_of_a_key)) {
      if (++failures <= 20) {
        ADD_FAILURE() << name << " takes " << taken(bytes) << " bytes sent together, "
                      << typed_ahead << " typed ahead";
      }
      continue;
    }
    ++(typed_ahead == bytes.size() ? whole : typed_ahead < bytes.size() ? shorter : unfinished);
  }
  std::printf(
      "Checked %d key strings of %d terminals in the terminfo database, %zu distinct, all taken "
      "whole when sent together but %d old keys given up. Typed ahead, %d are taken whole, %d as "
      "the shorter key a present-day terminal sends, %d as their plain first key, and %d, the "
      "start of a longer key, take their rest from the key behind them.\n",
      terminfo::kStrings, terminfo::kTerminals, terminfo::kDistinct, given_up, whole, shorter,
      plain_first, unfinished);
  EXPECT_EQ(failures, 0) << "keys not taken whole";
  EXPECT_EQ(given_up, terminfo::kGivenUpCount) << "the old keys given up are not those listed";
  EXPECT_GE(terminfo::kStrings, 100) << "the terminfo table holds almost no key strings";
}

// The reader knows only the old keys of the terminfo table: each of them is a key string there.
TEST(TerminfoKeys, EachOldKeyTheReaderKnowsIsOne) {
  for (const std::string_view old : kOldKeys) {
    bool found = false;
    for (const terminfo::Key& key : terminfo::kKeys) found = found || key.bytes == old;
    EXPECT_TRUE(found) << visible(std::string(old));
  }
}

TEST(TerminfoKeys, NoneIsEmptyAndNulIsSentAsItself) {
  for (const terminfo::Key& key : terminfo::kKeys) {
    EXPECT_FALSE(key.bytes.empty()) << key.capability << " of " << key.terminal;
    EXPECT_EQ(key.bytes.find('\x80'), std::string_view::npos)
        << visible(std::string(key.bytes)) << " (" << key.capability << " of " << key.terminal
        << ") holds the database's stand-in for NUL";
  }
}

// A key as a present-day terminal sends it, and how many of its bytes it has: typed ahead,
// with a key queued behind it, it is taken to its end and not a byte further.
struct KeyCase {
  const char* name;
  std::string bytes;
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class TerminalKey : public testing::TestWithParam<KeyCase> {};

TEST_P(TerminalKey, IsTakenWholeAndNotAByteMore) {
  const std::string& bytes = GetParam().bytes;
  for (const char* next : {"l", "\r", "\x1b[A", "\x1bOP", "\x01", "\xc3\xa9"}) {
    EXPECT_EQ(taken(bytes, kTypedAhead, next, kTypedAhead), bytes.size())
        << "typed ahead of " << visible(next);
    EXPECT_EQ(taken(bytes, kSameWrite, next, kLater), bytes.size())
        << visible(next) << " typed after it";
  }
  EXPECT_TRUE(read_key(bytes).ends_wait);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKey,
    testing::Values(KeyCase{"Letter", "a"}, KeyCase{"Space", " "}, KeyCase{"Tilde", "~"},
                    KeyCase{"Tab", "\t"}, KeyCase{"Enter", "\r"}, KeyCase{"EnterAsLineFeed", "\n"},
                    KeyCase{"CtrlC", "\x03"}, KeyCase{"CtrlA", "\x01"}, KeyCase{"CtrlZ", "\x1a"},
                    KeyCase{"Nul", std::string(1, '\0')}, KeyCase{"Delete", "\x7f"},
                    KeyCase{"TwoByteUtf8", "\xc3\xa9"}, KeyCase{"ThreeByteUtf8", "\xe2\x82\xac"},
                    KeyCase{"FourByteUtf8", "\xf0\x9f\x98\x80"}, KeyCase{"CursorUp", "\x1b[A"},
                    KeyCase{"F1", "\x1bOP"}, KeyCase{"F2", "\x1bOQ"}, KeyCase{"F5", "\x1b[15~"},
                    KeyCase{"ShiftF5", "\x1b[15;2~"}, KeyCase{"CtrlRight", "\x1b[1;5C"},
                    KeyCase{"DeleteKey", "\x1b[3~"}, KeyCase{"LinuxConsoleF1", "\x1b[[A"},
                    KeyCase{"AltUp", "\x1b\x1b[A"}, KeyCase{"AltEAcute", "\x1b\xc3\xa9"},
                    KeyCase{"AltEnter", "\x1b\r"}, KeyCase{"AltX", "\x1bx"},
                    KeyCase{"KittyLetter", "\x1b[97u"}, KeyCase{"KittyCtrlA", "\x1b[97;5u"},
                    KeyCase{"KittyRepeat", "\x1b[97;1:2u"},
                    KeyCase{"ModifyOtherKeys", "\x1b[27;5;9~"},
                    KeyCase{"EightBitCsi",
                            "\x9b"
                            "A"}),
    oracle::ByName());

// The longer keys of old terminals: taken whole when their bytes come together, as a terminal
// writes one key, but typed ahead only as far as a present-day terminal's key goes.
struct OldKeyCase {
  const char* name;
  std::string bytes;
  std::size_t typed_ahead;  // what a present-day terminal sends of it
  friend std::ostream& operator<<(std::ostream& os, const OldKeyCase& c) { return os << c.name; }
};

class OldTerminalKey : public testing::TestWithParam<OldKeyCase> {};

TEST_P(OldTerminalKey, IsTakenWholeOnlyWhenItCameTogether) {
  const OldKeyCase& c = GetParam();
  EXPECT_EQ(taken(c.bytes), c.bytes.size());
  EXPECT_EQ(taken(c.bytes, kSameWrite, "ls\r", kLater), c.bytes.size());
  EXPECT_EQ(taken(c.bytes, kTypedAhead, "ls\r", kTypedAhead), c.typed_ahead);
  EXPECT_EQ(taken(c.bytes.substr(0, c.typed_ahead), kSameWrite, c.bytes.substr(c.typed_ahead)),
            c.typed_ahead)
      << "the rest came later, on its own";
  // The write holds more than the old key: what follows the present-day key is the next command.
  for (const std::string next : {"ls\r", "x", "\x1b[A"}) {
    EXPECT_EQ(taken(c.bytes + next), c.typed_ahead) << "with " << visible(next) << " in the write";
  }
  std::string line_feed = c.bytes;  // as the terminal passes a carriage return on
  for (char& b : line_feed) b = b == '\r' ? '\n' : b;
  EXPECT_EQ(taken(line_feed), c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Keys, OldTerminalKey,
                         testing::Values(OldKeyCase{"AltLetterAndCarriageReturn",
                                                    "\x1b"
                                                    "a\r",
                                                    2},
                                         OldKeyCase{"CtrlAKeyAndCarriageReturn", "\x01@\r", 1},
                                         OldKeyCase{"F1AndDigit", "\x1bOP1", 3},
                                         OldKeyCase{"CsiUAndControl", "\x1b[1u\x17", 4},
                                         OldKeyCase{"NulAndScanCode", std::string("\0;", 2), 1},
                                         OldKeyCase{"OldestEscapeStyle", "\x1b?p", 2}),
                         oracle::ByName());

// A key of its own that some old key starts with, and the next command sent with it in one
// write, as a terminal multiplexer, a script or a slow link hands keys on: the command is left
// whole for the shell, as long as the write holds three bytes or more after the key. (Shorter,
// the write may be an old key, OldTerminalKey.)
struct LeadInCase {
  const char* name;
  std::string bytes;
  friend std::ostream& operator<<(std::ostream& os, const LeadInCase& c) { return os << c.name; }
};

class KeyThenCommandInOneWrite : public testing::TestWithParam<LeadInCase> {};

TEST_P(KeyThenCommandInOneWrite, LeavesTheCommandWhole) {
  const std::string& key = GetParam().bytes;
  std::vector<std::string> commands = {"ls\r",     "pwd\r",  "ls -l\r", "\x1b[A",
                                       "\x1b[A\r", "\x1bOP", "exit\r",  "make test && git push\r"};
  // Every length up to 30 bytes, with Enter last, and the same bytes without it.
  for (std::size_t length = 3; length <= 30; ++length) {
    commands.push_back(std::string(length - 1, 'a') + '\r');
    std::string digits(length, '2');
    digits.front() = '1';
    commands.push_back(digits);
  }
  for (const std::string& command : commands) {
    EXPECT_EQ(taken(key + command), key.size()) << "then " << visible(command);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyThenCommandInOneWrite,
    testing::Values(LeadInCase{"CtrlA", "\x01"}, LeadInCase{"CtrlB", "\x02"},
                    LeadInCase{"CtrlG", "\x07"}, LeadInCase{"CtrlR", "\x12"},
                    LeadInCase{"CtrlS", "\x13"}, LeadInCase{"CtrlV", "\x16"},
                    LeadInCase{"CtrlY", "\x19"}, LeadInCase{"CtrlZ", "\x1a"},
                    LeadInCase{"CtrlBackslash", "\x1c"}, LeadInCase{"CtrlCaret", "\x1e"},
                    LeadInCase{"Nul", std::string(1, '\0')}, LeadInCase{"ByteFF", "\xff"},
                    LeadInCase{"Byte9F", "\x9f"}, LeadInCase{"AltX", "\x1bx"},
                    LeadInCase{"AltN", "\x1bN"},
                    LeadInCase{"AltF",
                               "\x1b"
                               "F"},
                    LeadInCase{"AltExclamation", "\x1b!"}, LeadInCase{"AltQuestion", "\x1b?"},
                    LeadInCase{"AltUnderscore", "\x1b_"}, LeadInCase{"AltCtrlA", "\x1b\x01"},
                    LeadInCase{"F1", "\x1bOP"}, LeadInCase{"KittyKey", "\x1b[1u"}),
    oracle::ByName());

// A key and one or two bytes more in its write, as many as an old key that starts with it has:
// the reader cannot see them before it reads them, and reads on only while they can still be
// that old key, so the key takes the bytes up to the first that is none of them, and no more.
TEST(TerminalKeys, AKeyWithAsManyBytesMoreAsAnOldKeyTakesThoseThatMatch) {
  EXPECT_EQ(taken("\x01l\r"), 3U);   // Ctrl+A, l and Enter, or F13 of one old terminal
  EXPECT_EQ(taken("\x01p\r"), 2U);   // no old key goes on with p: Enter is left
  EXPECT_EQ(taken("\x01x"), 2U);     // the one byte of Ctrl+A's two-byte old key
  EXPECT_EQ(taken("\x1bOP\r"), 4U);  // F1 and a byte: as long as F11 of one old terminal
  EXPECT_EQ(taken("\x1c"
                  "001\r"),
            1U);  // an old key given up: Ctrl+\ and the rest
}

// Escape alone waits the time the rest of an escape sequence takes to come, but a key that
// comes later on its own is the next key; what came in the same write, or was typed ahead behind
// it, is the rest of its key.
TEST(TerminalKeys, EscapeAloneWaitsButTakesNoKeyThatComesLater) {
  KeyBytes escape;
  escape.add(0x1B);
  EXPECT_EQ(escape.wait_for_next_byte(), Wait::kKeyBytes);
  EXPECT_FALSE(escape.next_byte_belongs(kLater, 0));
  EXPECT_EQ(taken("\x1b", kSameWrite, "exit\r"), 1U);
  EXPECT_EQ(taken("\x1b", kSameWrite, "\x1b[A"), 1U);
  EXPECT_EQ(taken("\x1b[A", kSameWrite), 3U);
  EXPECT_EQ(taken("\x1bx", kTypedAhead), 2U);
}

// Bytes that make no key yet wait for their rest, however it comes; a whole key waits for none.
TEST(TerminalKeys, AnUnfinishedKeyWaitsForItsRestAndAWholeOneForNothing) {
  for (const std::string unfinished : {"\x1b[", "\x1b[1;", "\x1bO", "\xc3", "\xe2\x82", "\x9b"}) {
    EXPECT_EQ(taken(unfinished + "A", kSameWrite), unfinished.size() + 1) << visible(unfinished);
    EXPECT_EQ(taken(unfinished, kSameWrite, "A", kLater), unfinished.size() + 1)
        << visible(unfinished);
  }
  for (const std::string key : {"a", "\x1b[A", "\x1bx", "\x01", "\xc3\xa9"}) {
    KeyBytes bytes;
    for (const char c : key) bytes.add(static_cast<unsigned char>(c));
    EXPECT_EQ(bytes.wait_for_next_byte(), Wait::kNone) << visible(key);
    EXPECT_FALSE(bytes.next_byte_belongs(kLater, 0)) << visible(key);
  }
}

// Several characters in one write (a word an input method commits, Alt with an accented letter
// sent as two characters, a paste without its markers) are several keys: the first is taken,
// unless it starts an old terminal's longer key (OldTerminalKey).
TEST(TerminalKeys, SeveralCharactersInOneWriteAreSeveralKeys) {
  EXPECT_EQ(taken("ls\r"), 1U);
  EXPECT_EQ(taken("\xc3\x83\xc2\xa8"), 2U);
  EXPECT_EQ(taken("\xe6\x97\xa5\xe6\x9c\xac"), 3U);
  EXPECT_EQ(taken("\x7f\x7f"), 1U);
}

TEST(TerminalKeys, ABrokenSequenceEndsWhereItBreaks) {
  EXPECT_EQ(taken("\xc3"
                  "a"),
            2U);
  EXPECT_EQ(taken("\xe2\x82"
                  "b"),
            3U);
  EXPECT_EQ(taken("\x1b[1\n", kSameWrite, "x"), 4U);
  EXPECT_EQ(taken("\xfe", kSameWrite, "x"), 1U);
  EXPECT_EQ(taken("\x81", kSameWrite, "x"), 1U);
}

// The first bytes of a key, then one byte over and over, past the limit.
std::string endless(const char* start, char byte) {
  std::string bytes(start);
  bytes.append(kMaxKeyBytes, byte);
  return bytes;
}

TEST(TerminalKeys, AnEndlessSequenceStopsAtTheLimit) {
  for (const std::string& bytes : {endless("\x1b[", '1'), endless("\x1b[<", ';')}) {
    EXPECT_EQ(taken(bytes), kMaxKeyBytes) << visible(bytes);
  }
  // A control key or Alt with a key ends at once, whatever comes after it in the same write.
  EXPECT_EQ(taken(endless("\x1b", 'a')), 2U);
  EXPECT_EQ(taken(endless("\x01", 'b')), 1U);
  // Typed ahead too, where the bytes are no key yet.
  EXPECT_EQ(taken(endless("\x1b[", '1'), kTypedAhead), kMaxKeyBytes);
}

// What a terminal reports that is no key press: taken whole, and the wait goes on. The key after
// it, typed ahead or in the same write, stays for the next read.
struct ReportCase {
  const char* name;
  std::string bytes;
  friend std::ostream& operator<<(std::ostream& os, const ReportCase& c) { return os << c.name; }
};

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, IsTakenWholeAndDoesNotEndTheWait) {
  const std::string& bytes = GetParam().bytes;
  for (const Arrival arrival : {kTypedAhead, kSameWrite}) {
    const Read read = read_key(bytes, arrival, "\x1b[A", kTypedAhead);
    EXPECT_EQ(read.taken, bytes.size()) << "arriving as " << static_cast<int>(arrival);
    EXPECT_FALSE(read.ends_wait) << "arriving as " << static_cast<int>(arrival);
  }
}

INSTANTIATE_TEST_SUITE_P(Reports, Report,
                         testing::Values(ReportCase{"MousePress", "\x1b[M !!"},
                                         ReportCase{"MouseRelease", "\x1b[M#!!"},
                                         ReportCase{"MouseFarCorner", "\x1b[M \xff\xff"},
                                         ReportCase{"MouseInDecimal", "\x1b[<0;12;5M"},
                                         ReportCase{"MouseReleaseInDecimal", "\x1b[<0;12;5m"},
                                         ReportCase{"MouseWheelInDecimal", "\x1b[<64;200;100M"},
                                         ReportCase{"MouseOfAnotherTerminal", "\x1b[32;12;5M"},
                                         ReportCase{"FocusIn", "\x1b[I"},
                                         ReportCase{"FocusOut", "\x1b[O"},
                                         ReportCase{"KeyRelease", "\x1b[97;1:3u"},
                                         ReportCase{"ShiftRelease", "\x1b[57441;2:3u"},
                                         ReportCase{"CursorKeyRelease", "\x1b[1;1:3A"},
                                         ReportCase{"EditingKeyRelease", "\x1b[3;1:3~"},
                                         ReportCase{"LeftShiftAlone", "\x1b[57441;2u"},
                                         ReportCase{"RightAltAlone", "\x1b[57449;3u"},
                                         ReportCase{"CapsLockAlone", "\x1b[57358u"},
                                         ReportCase{"IsoLevel3ShiftAlone", "\x1b[57453u"}),
                         oracle::ByName());

// The same first bytes as a mouse report or a focus change, sent alone or with a byte more, are
// keys of old terminals.
TEST(TerminalKeys, MouseAndFocusLookAlikesAreKeysWhenTheyCameSo) {
  EXPECT_TRUE(read_key("\x1b[M", kSameWrite, "ls", kLater).ends_wait);
  EXPECT_EQ(taken("\x1b[M", kSameWrite, "ls", kLater), 3U);
  const Read home = read_key("\x1b[OH");
  EXPECT_EQ(home.taken, 4U);
  EXPECT_TRUE(home.ends_wait);
}

TEST(TerminalKeys, APasteIsOneKeyUpToItsEndMarker) {
  const std::string start = "\x1b[200~", end = "\x1b[201~";
  for (const std::string& text : {std::string("ls\r"), std::string("a\x1b[20\x1b[201"),
                                  std::string(5000, 'x'), std::string()}) {
    std::string paste = start;
    paste.append(text).append(end);
    const Read read = read_key(paste, kSameWrite, "ls\r", kTypedAhead);
    EXPECT_EQ(read.taken, start.size() + text.size() + end.size()) << visible(text.substr(0, 20));
    EXPECT_TRUE(read.ends_wait);
    // The paste comes in pieces, the last of them later.
    EXPECT_EQ(taken(start + text, kSameWrite, end, kLater),
              start.size() + text.size() + end.size());
  }
}

// Until its end marker, however long it is, a paste waits for its next part as long as a
// paste's parts may take to come; no other bytes do.
TEST(TerminalKeys, OnlyAPasteNotYetEndedWaitsForItsNextPart) {
  const auto after = [](const std::string& bytes) {
    KeyBytes key;
    for (const char c : bytes) key.add(static_cast<unsigned char>(c));
    return key;
  };
  const std::string csi_paste =
      "\x9b"
      "200~x";  // the one-byte form of Escape [
  for (const std::string& open :
       std::vector<std::string>{"\x1b[200~", "\x1b[200~ls\r", "\x1b[200~a\x1b[201", csi_paste}) {
    const KeyBytes key = after(open);
    EXPECT_EQ(key.wait_for_next_byte(), Wait::kPastePart) << visible(open);
  }
  for (const std::string& other : std::vector<std::string>{
           "\x1b", "\x1b[", "\x1b[200", "\x1b[200~ls\x1b[201~", "\x1b\x1b[200~"}) {
    EXPECT_NE(after(other).wait_for_next_byte(), Wait::kPastePart) << visible(other);
  }
}

// Escape before a paste's start marker is Alt with a key, which ends where the marker does.
TEST(TerminalKeys, APasteOpensOnlyAtTheStartOfAKey) {
  EXPECT_EQ(taken("\x1b\x1b[200~", kSameWrite, "abc"), 7U);
  EXPECT_EQ(taken("\x1b\x1b[200~abc"), 7U);
}

// A paste of any length is one key up to its end marker, read a few bytes at a time, and waits
// for its next part all along: no copy of it is kept, so no length makes it end sooner.
TEST(TerminalKeys, APasteOfAnyLengthIsOneKeyUpToItsEndMarker) {
  constexpr std::uint64_t kText = std::uint64_t{5} << 20;  // far past any buffer of the reader
  const std::string start = "\x1b[200~", end = "\x1b[201~";
  KeyBytes key;
  for (const char c : start) key.add(static_cast<unsigned char>(c));
  const std::string line = "echo a\x1b[20\x1b[201\r";  // each a start of the end marker
  std::uint64_t added = 0;
  while (added < kText) {
    ASSERT_EQ(key.wait_for_next_byte(), Wait::kPastePart) << "after " << added << " bytes";
    ASSERT_TRUE(key.next_byte_belongs(kLater, 0)) << "after " << added << " bytes";
    for (const char c : line) key.add(static_cast<unsigned char>(c));
    added += line.size();
  }
  EXPECT_EQ(taken(start + std::string(3 << 20, 'y') + end, kSameWrite, "ls\r", kTypedAhead),
            start.size() + (3 << 20) + end.size());
  for (const char c : end) {
    ASSERT_TRUE(key.next_byte_belongs(kSameWrite, 1));
    key.add(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(key.size(), start.size() + added + end.size());
  EXPECT_FALSE(key.next_byte_belongs(kSameWrite, 1));
  EXPECT_FALSE(key.next_byte_belongs(kTypedAhead, 0));
  EXPECT_EQ(key.wait_for_next_byte(), Wait::kNone);
  EXPECT_TRUE(key.ends_wait());
}

// A paste may be read a few bytes at once, never past its end marker.
TEST(TerminalKeys, ReadingAPasteAFewBytesAtOnceNeverPassesItsEnd) {
  const std::string paste = "\x1b[200~ab\x1b\x1b[2\x1b[201~";
  KeyBytes key;
  std::size_t i = 0;
  while (i < paste.size() && (i == 0 || key.next_byte_belongs(kSameWrite, paste.size() - i))) {
    const std::size_t room = key.bytes_safe_to_read();
    ASSERT_GE(room, 1U);
    ASSERT_LE(room, kPasteEndLength);
    ASSERT_LE(i + room, paste.size()) << "at byte " << i;
    for (std::size_t j = 0; j < room; ++j) key.add(static_cast<unsigned char>(paste[i++]));
  }
  EXPECT_EQ(i, paste.size());
  EXPECT_FALSE(key.next_byte_belongs(kSameWrite, 1));
}

}  // namespace
}  // namespace contatore
