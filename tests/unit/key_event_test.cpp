// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "key_event.hpp"
#include "oracles.hpp"

namespace contatore {
namespace {

enum Held : unsigned { kNone = 0, kAlt = 1, kCtrl = 2, kShift = 4 };

KeyEvent press(std::uint16_t key, unsigned held, unsigned char character = 0,
               bool enhanced = false) {
  return {true,    key, character, (held & kAlt) != 0, (held & kCtrl) != 0, (held & kShift) != 0,
          enhanced};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the key, then what is held, as in press()
std::string describe(std::uint16_t key, unsigned held, bool enhanced = false) {
  char code[8];
  const auto end = std::to_chars(code, code + sizeof code, key, 16).ptr;
  std::string text = "key 0x" + std::string(code, end);
  if (held & kAlt) text += " +Alt";
  if (held & kCtrl) text += " +Ctrl";
  if (held & kShift) text += " +Shift";
  if (enhanced) text += " (enhanced)";
  return text;
}

// Which values of the enhanced-key flag a row's keys arrive with.
enum class Flag { kEither, kSet, kClear };

// One row of the console's key table: keys without a character, and the modifier combinations
// (any of Alt, Ctrl, Shift, as a bit set) that have no code for them.
struct TableRow {
  const char* name;
  std::vector<std::uint16_t> keys;
  bool (*has_no_code)(std::uint16_t key, unsigned held);
  Flag flag = Flag::kEither;
  friend std::ostream& operator<<(std::ostream& os, const TableRow& c) { return os << c.name; }
};

bool always_coded(std::uint16_t, unsigned) {
  return false;
}
// Alt decides before Ctrl, so Ctrl only takes a code away without Alt.
bool ctrl_takes_it_away(std::uint16_t, unsigned held) {
  return (held & kCtrl) && !(held & kAlt);
}
bool alt_takes_it_away(std::uint16_t, unsigned held) {
  return (held & kAlt) != 0;
}
bool ctrl_takes_digits_away(std::uint16_t key, unsigned held) {
  return ctrl_takes_it_away(key, held) && key != '2' && key != '6';
}
bool never_coded(std::uint16_t, unsigned) {
  return true;
}

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> keys;
  for (std::uint16_t key = first; key <= last; ++key) keys.push_back(key);
  return keys;
}

// With Num Lock off, the keypad digits other than 5 arrive as these keys, without the flag.
// NOLINTNEXTLINE(cert-err58-cpp): a test table; without the memory for it there is no test
const std::vector<std::uint16_t> kKeypadWithoutNumLock = {vk::kInsert, vk::kEnd,  vk::kDown,
                                                          vk::kNext,   vk::kLeft, vk::kRight,
                                                          vk::kHome,   vk::kUp,   vk::kPrior};

std::vector<bool> flag_values(Flag flag) {
  if (flag == Flag::kSet) return {true};
  if (flag == Flag::kClear) return {false};
  return {false, true};
}

class KeyTableRow : public testing::TestWithParam<TableRow> {};

TEST_P(KeyTableRow, EndsTheWaitExactlyWhenTheDecidingModifierHasACode) {
  const TableRow& row = GetParam();
  for (const std::uint16_t key : row.keys) {
    for (const bool enhanced : flag_values(row.flag)) {
      for (unsigned held = 0; held < 8; ++held) {
        EXPECT_EQ(key_event_ends_wait(press(key, held, 0, enhanced)), !row.has_no_code(key, held))
            << describe(key, held, enhanced);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyTableRow,
    testing::Values(
        TableRow{"EditingKeys",
                 {vk::kBack, vk::kTab, vk::kReturn, vk::kEscape, vk::kSpace},
                 always_coded},
        TableRow{"Digits", range('0', '9'), ctrl_takes_digits_away},
        TableRow{"Letters", range('A', 'Z'), always_coded},
        TableRow{"CursorAndEditingKeys",
                 {vk::kPrior, vk::kNext, vk::kEnd, vk::kHome, vk::kLeft, vk::kUp, vk::kRight,
                  vk::kDown, vk::kInsert, vk::kDelete},
                 always_coded,
                 Flag::kSet},
        TableRow{"KeypadDigitsWithNumLock", range(vk::kNumpad0, vk::kNumpad9), alt_takes_it_away},
        TableRow{"KeypadDigitsWithoutNumLock", kKeypadWithoutNumLock, alt_takes_it_away,
                 Flag::kClear},
        // Keypad decimal point without Num Lock.
        TableRow{"KeypadDelete", {vk::kDelete}, always_coded, Flag::kClear},
        TableRow{"KeypadOperators",
                 {vk::kMultiply, vk::kAdd, vk::kSubtract, vk::kDecimal, vk::kDivide},
                 always_coded},
        TableRow{"FunctionKeys", range(vk::kF1, vk::kF12), always_coded},
        TableRow{"BackslashBracketsMinus",
                 {vk::kOem5, vk::kOem4, vk::kOem6, vk::kOemMinus},
                 always_coded},
        TableRow{"SlashEqualsSemicolonQuoteCommaPeriodBacktick",
                 {vk::kOem2, vk::kOemPlus, vk::kOem1, vk::kOem7, vk::kOemComma, vk::kOemPeriod,
                  vk::kOem3},
                 ctrl_takes_it_away},
        // Keypad 5 without Num Lock is Clear.
        TableRow{"NeverEndTheWait",
                 {vk::kShift, vk::kControl, vk::kMenu, vk::kCapital, vk::kNumLock, vk::kScroll,
                  vk::kPause, vk::kLeftWin, vk::kRightWin, vk::kApps, vk::kClear},
                 never_coded}),
    oracle::ByName());

TEST(KeyEvents, AnyPressThatYieldsACharacterEndsTheWait) {
  // Ctrl+C as a key, Ctrl+1 with a character from a layout, and a key outside the table.
  EXPECT_TRUE(key_event_ends_wait(press('C', kCtrl, 3)));
  EXPECT_TRUE(key_event_ends_wait(press('1', kCtrl, '!')));
  EXPECT_TRUE(key_event_ends_wait(press(0xE2, kNone, '<')));
}

// A console may report Alt with keypad 1 as that key with the character '1' (or, without Num
// Lock, as End without the enhanced-key flag): still a keypad digit, still no code.
TEST(KeyEvents, AltWithAKeypadDigitNeverEndsTheWaitWhateverCharacterComes) {
  std::vector<std::uint16_t> keypad = range(vk::kNumpad0, vk::kNumpad9);
  keypad.insert(keypad.end(), kKeypadWithoutNumLock.begin(), kKeypadWithoutNumLock.end());
  keypad.push_back(vk::kClear);
  for (const std::uint16_t key : keypad) {
    for (const unsigned held : {kAlt + 0u, kAlt + kCtrl, kAlt + kShift, kAlt + kCtrl + kShift}) {
      for (const unsigned char character : {'0', '1', '9', '\xe9'}) {
        EXPECT_FALSE(key_event_ends_wait(press(key, held, character))) << describe(key, held);
      }
    }
  }
  // The same keys with a character and no Alt end it, as do the separate keys with Alt.
  EXPECT_TRUE(key_event_ends_wait(press(vk::kNumpad0 + 1, kNone, '1')));
  EXPECT_TRUE(key_event_ends_wait(press(vk::kNumpad0 + 1, kCtrl + kShift, '1')));
  EXPECT_TRUE(key_event_ends_wait(press(vk::kEnd, kShift, 0)));
  EXPECT_TRUE(key_event_ends_wait(press(vk::kEnd, kAlt, 0, true)));
  EXPECT_TRUE(key_event_ends_wait(press(vk::kUp, kAlt, '1', true)));
}

TEST(KeyEvents, ReleasesNeverEndTheWait) {
  for (const std::uint16_t key : {std::uint16_t{'A'}, vk::kReturn, vk::kF1}) {
    KeyEvent release = press(key, kNone, key == 'A' ? 'a' : 0);
    release.key_down = false;
    EXPECT_FALSE(key_event_ends_wait(release)) << describe(key, kNone);
  }
}

}  // namespace
}  // namespace contatore
