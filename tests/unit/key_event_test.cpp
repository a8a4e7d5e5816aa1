// SPDX-License-Identifier: MIT
// The Windows console key events that the key table alone does not show: a character from any
// key, Alt with the keypad's digits, releases. key_event_table_test.cpp checks every event
// against the table itself.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "key_event.hpp"

namespace contatore {
namespace {

enum Held : unsigned { kNone = 0, kAlt = 1, kCtrl = 2, kShift = 4 };

KeyEvent press(std::uint16_t key, unsigned held, unsigned char character = 0,
               bool enhanced = false) {
  return {true,    key, character, (held & kAlt) != 0, (held & kCtrl) != 0, (held & kShift) != 0,
          enhanced};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the key, then what is held, as in press()
std::string describe(std::uint16_t key, unsigned held) {
  char code[8];
  const auto end = std::to_chars(code, code + sizeof code, key, 16).ptr;
  std::string text = "key 0x" + std::string(code, end);
  if (held & kAlt) text += " +Alt";
  if (held & kCtrl) text += " +Ctrl";
  if (held & kShift) text += " +Shift";
  return text;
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
