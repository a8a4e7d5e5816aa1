// SPDX-License-Identifier: MIT
// The Windows console's key events: which of them end the wait.
#pragma once

#include <cstdint>

namespace contatore {

// A key event as the Windows console reports it.
struct KeyEvent {
  bool key_down;
  std::uint16_t virtual_key;
  unsigned char character;  // 0 when the key yields none
  bool alt;
  bool ctrl;
  bool shift;
  // The console's enhanced-key flag: set for the separate cursor and editing keys, clear for
  // the same keys on the keypad with Num Lock off.
  bool enhanced;
};

// Virtual-key codes of the keys that yield no character yet can end the wait.
namespace vk {
inline constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kClear = 0x0C, kReturn = 0x0D,
                               kShift = 0x10, kControl = 0x11, kMenu = 0x12, kPause = 0x13,
                               kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20, kPrior = 0x21,
                               kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26,
                               kRight = 0x27, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E,
                               kLeftWin = 0x5B, kRightWin = 0x5C, kApps = 0x5D, kNumpad0 = 0x60,
                               kNumpad9 = 0x69, kMultiply = 0x6A, kAdd = 0x6B, kSubtract = 0x6D,
                               kDecimal = 0x6E, kDivide = 0x6F, kF1 = 0x70, kF12 = 0x7B,
                               kNumLock = 0x90, kScroll = 0x91, kOem1 = 0xBA, kOemPlus = 0xBB,
                               kOemComma = 0xBC, kOemMinus = 0xBD, kOemPeriod = 0xBE, kOem2 = 0xBF,
                               kOem3 = 0xC0, kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE;
}  // namespace vk

// Whether a console key event ends the wait: a key press that yields a character, or one that
// has a code in the console's key table for the modifier that decides (Alt, else Ctrl, else Shift).
// Alt with a keypad digit never ends it, whatever character the console reports with it.
bool key_event_ends_wait(const KeyEvent& event);

}  // namespace contatore
