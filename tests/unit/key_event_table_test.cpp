// SPDX-License-Identifier: MIT
// Every key event the Windows console can report, against the console's key table written out
// below as data, row by row: each virtual-key code, with each of Alt, Ctrl and Shift held or
// not, with and without a character, with and without the enhanced-key flag, pressed and
// released. A key press ends the wait when it yields a character or when the table lists its
// key and has a code for the modifier that decides; every other event leaves the wait going on.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "key_event.hpp"

namespace contatore {
namespace {

// The modifier that decides: Alt, else Ctrl, else Shift.
enum class Modifier { kNone, kAlt, kCtrl, kShift };

// Which values of the enhanced-key flag a key arrives with.
enum class Flag { kEither, kSet, kClear };

// A key as the console reports it.
struct Key {
  std::uint16_t code;
  Flag flag = Flag::kEither;
};

// A combination without a code: the deciding modifier with some of the row's keys, or with all
// of them when none are named.
struct NoCode {
  Modifier modifier;
  std::vector<std::uint16_t> keys;
};

struct Row {
  const char* name;
  std::vector<Key> keys;
  std::vector<NoCode> no_code;
};

std::vector<Key> range(std::uint16_t first, std::uint16_t last, Flag flag = Flag::kEither) {
  std::vector<Key> keys;
  for (std::uint16_t code = first; code <= last; ++code) keys.push_back({code, flag});
  return keys;
}

std::vector<Key> join(std::vector<Key> keys, const std::vector<Key>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

// With Num Lock off, the keypad's digits other than 5 arrive as the cursor and editing keys they
// double as, without the enhanced-key flag (keypad 0 to 9 in order: Insert, End, Down, Page Down,
// Left, Right, Home, Up, Page Up).
const std::vector<Key>& keypad_digits() {
  static const std::vector<Key> keys = join(range(0x60, 0x69), {{0x2D, Flag::kClear},
                                                                {0x23, Flag::kClear},
                                                                {0x28, Flag::kClear},
                                                                {0x22, Flag::kClear},
                                                                {0x25, Flag::kClear},
                                                                {0x27, Flag::kClear},
                                                                {0x24, Flag::kClear},
                                                                {0x26, Flag::kClear},
                                                                {0x21, Flag::kClear}});
  return keys;
}

// The key table: the keys without a character that can end the wait, with the combinations that
// have no code.
const std::vector<Row>& key_table() {
  static const std::vector<Row> rows = {
      {"Backspace, Tab, Enter, Escape, Space", {{0x08}, {0x09}, {0x0D}, {0x1B}, {0x20}}, {}},
      {"Digit keys 0 to 9",
       range('0', '9'),
       {{Modifier::kCtrl, {'0', '1', '3', '4', '5', '7', '8', '9'}}}},
      {"Letter keys A to Z", range('A', 'Z'), {}},
      {"Page Up, Page Down, End, Home, the four cursor keys, Insert, Delete",
       join(range(0x21, 0x28, Flag::kSet), {{0x2D, Flag::kSet}, {0x2E, Flag::kSet}}),
       {}},
      {"Keypad 0 to 9", keypad_digits(), {{Modifier::kAlt, {}}}},
      // The decimal point with Num Lock off arrives as Delete without the flag.
      {"Keypad multiply, add, subtract, decimal point, divide",
       {{0x6A}, {0x6B}, {0x6D}, {0x6E}, {0x6F}, {0x2E, Flag::kClear}},
       {}},
      {"F1 to F12", range(0x70, 0x7B), {}},
      {"Punctuation keys for \\ [ ] -", {{0xDC}, {0xDB}, {0xDD}, {0xBD}}, {}},
      {"Punctuation keys for / = ; ' , . and `",
       {{0xBF}, {0xBB}, {0xBA}, {0xDE}, {0xBC}, {0xBE}, {0xC0}},
       {{Modifier::kCtrl, {}}}},
  };
  return rows;
}

bool matches(const Key& key, const KeyEvent& event) {
  if (key.code != event.virtual_key) return false;
  if (key.flag == Flag::kSet) return event.enhanced;
  if (key.flag == Flag::kClear) return !event.enhanced;
  return true;
}

bool listed(const std::vector<std::uint16_t>& keys, std::uint16_t code) {
  if (keys.empty()) return true;
  for (const std::uint16_t key : keys) {
    if (key == code) return true;
  }
  return false;
}

Modifier decider(const KeyEvent& event) {
  if (event.alt) return Modifier::kAlt;
  if (event.ctrl) return Modifier::kCtrl;
  if (event.shift) return Modifier::kShift;
  return Modifier::kNone;
}

// Alt with a keypad digit types a character by its number, so the console may report a
// character with the digit; the combination still has no code. Keypad 5 with Num Lock off
// (Clear, without the flag) is a keypad digit here too, though alone it ends nothing.
bool alt_with_keypad_digit(const KeyEvent& event) {
  if (!event.alt) return false;
  if (matches({0x0C, Flag::kClear}, event)) return true;
  for (const Key& key : keypad_digits()) {
    if (matches(key, event)) return true;
  }
  return false;
}

// The row that lists the event's key, if one does.
const Row* row_of(const KeyEvent& event) {
  for (const Row& row : key_table()) {
    for (const Key& key : row.keys) {
      if (matches(key, event)) return &row;
    }
  }
  return nullptr;
}

bool table_says_it_ends(const KeyEvent& event) {
  if (!event.key_down) return false;
  if (alt_with_keypad_digit(event)) return false;
  if (event.character != 0) return true;
  const Row* row = row_of(event);
  if (row == nullptr) return false;
  for (const NoCode& combination : row->no_code) {
    if (combination.modifier == decider(event) && listed(combination.keys, event.virtual_key)) {
      return false;
    }
  }
  return true;
}

std::string hex(unsigned value) {
  char text[8];
  const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  return "0x" + std::string(text, end);
}

std::string describe(const KeyEvent& e) {
  std::string text = (e.key_down ? "press of key " : "release of key ") + hex(e.virtual_key) +
                     " character " + hex(e.character);
  if (e.alt) text += " +Alt";
  if (e.ctrl) text += " +Ctrl";
  if (e.shift) text += " +Shift";
  if (e.enhanced) text += " (enhanced)";
  const Row* row = row_of(e);
  text += row != nullptr ? std::string(", listed as ") + row->name : ", not listed";
  return text;
}

TEST(EveryKeyEvent, EndsTheWaitExactlyWhenTheKeyTableSaysSo) {
  // No character, a control character (Ctrl+C), a letter, a character of the upper half.
  constexpr unsigned char kCharacters[] = {0, 0x03, 'a', 0xE8};
  int wrong = 0;
  long long checked = 0;
  for (unsigned key = 0; key <= 0xFF; ++key) {
    for (unsigned held = 0; held < 8; ++held) {
      for (const unsigned char character : kCharacters) {
        for (const bool enhanced : {false, true}) {
          for (const bool down : {true, false}) {
            const KeyEvent event = {down,
                                    static_cast<std::uint16_t>(key),
                                    character,
                                    (held & 1) != 0,
                                    (held & 2) != 0,
                                    (held & 4) != 0,
                                    enhanced};
            ++checked;
            const bool expected = table_says_it_ends(event);
            if (key_event_ends_wait(event) == expected) continue;
            // A few are enough to tell what is wrong.
            if (++wrong <= 20) {
              ADD_FAILURE() << describe(event) << ": " << (expected ? "should" : "should not")
                            << " end the wait";
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << checked << " key events";
  EXPECT_EQ(checked, 256LL * 8 * 4 * 2 * 2);
}

}  // namespace
}  // namespace contatore
