// SPDX-License-Identifier: MIT
// Every key event the Windows console can report, against the key table as a user reads it:
// each virtual-key code, with each of Alt, Ctrl and Shift held or not, with and without a
// character, with and without the enhanced-key flag, pressed and released.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "key_event.hpp"

namespace contatore {
namespace {

// The table, written out on its own from the list of keys, not from the code under test.
//
// Keys that yield a character end the wait, except Alt with a keypad digit, which composes a
// character by its number instead. Of the others, a listed key ends it unless the modifier that
// decides (Alt, else Ctrl, else Shift) is one its row has no code for.
enum class Decider { kNone, kShift, kCtrl, kAlt };

bool in(std::uint16_t key, std::initializer_list<std::uint16_t> keys) {
  for (const std::uint16_t k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Keypad 0 to 9: with Num Lock on, their own codes; with it off, the codes of Insert, End, Down,
// Page Down, Left, Clear (keypad 5), Right, Home, Up and Page Up without the enhanced flag.
bool keypad_digit(std::uint16_t key, bool enhanced) {
  if (key >= 0x60 && key <= 0x69) return true;
  return !enhanced && in(key, {0x2D, 0x23, 0x28, 0x22, 0x25, 0x0C, 0x27, 0x24, 0x26, 0x21});
}

bool table_says_it_ends(std::uint16_t key, Decider decider) {
  const bool ctrl = decider == Decider::kCtrl;
  // Backspace, Tab, Enter, Escape, Space.
  if (in(key, {0x08, 0x09, 0x0D, 0x1B, 0x20})) return true;
  // Digits: Ctrl has codes only with 2 and 6.
  if (key >= '0' && key <= '9') return !ctrl || key == '2' || key == '6';
  if (key >= 'A' && key <= 'Z') return true;
  // Page Up, Page Down, End, Home, the four arrows, Insert, Delete.
  if (key >= 0x21 && key <= 0x28) return true;
  if (in(key, {0x2D, 0x2E})) return true;
  // Keypad digits (Alt is handled before the table), * + - . /
  if (key >= 0x60 && key <= 0x69) return true;
  if (in(key, {0x6A, 0x6B, 0x6D, 0x6E, 0x6F})) return true;
  // F1 to F12; F13 to F24 are not in the table.
  if (key >= 0x70 && key <= 0x7B) return true;
  // \ [ ] -
  if (in(key, {0xDC, 0xDB, 0xDD, 0xBD})) return true;
  // / = ; ' , . `: none with Ctrl.
  if (in(key, {0xBF, 0xBB, 0xBA, 0xDE, 0xBC, 0xBE, 0xC0})) return !ctrl;
  return false;
}

bool expected(const KeyEvent& e) {
  if (!e.key_down) return false;
  if (e.alt && keypad_digit(e.virtual_key, e.enhanced)) return false;
  if (e.character != 0) return true;
  const Decider decider = e.alt     ? Decider::kAlt
                          : e.ctrl  ? Decider::kCtrl
                          : e.shift ? Decider::kShift
                                    : Decider::kNone;
  return table_says_it_ends(e.virtual_key, decider);
}

std::string describe(const KeyEvent& e) {
  std::string text = (e.key_down ? "press of key " : "release of key ") +
                     std::to_string(e.virtual_key) + " character " + std::to_string(e.character);
  if (e.alt) text += " +Alt";
  if (e.ctrl) text += " +Ctrl";
  if (e.shift) text += " +Shift";
  if (e.enhanced) text += " (enhanced)";
  return text;
}

TEST(KeyTable, DecidesEveryKeyEventAsTheTableSays) {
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
            if (key_event_ends_wait(event) == expected(event)) continue;
            // A few are enough to tell what is wrong.
            if (++wrong <= 20) {
              ADD_FAILURE() << describe(event) << ": "
                            << (expected(event) ? "should" : "should not") << " end the wait";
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
