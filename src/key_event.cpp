// SPDX-License-Identifier: MIT
#include "key_event.hpp"

namespace contatore {

namespace {

// A keypad digit key: with Num Lock on its own code, with Num Lock off the code of the cursor or
// editing key it doubles as, but without the enhanced-key flag that the separate keys carry.
bool is_keypad_digit(const KeyEvent& event) {
  const std::uint16_t key = event.virtual_key;
  if (key >= vk::kNumpad0 && key <= vk::kNumpad9) return true;
  if (event.enhanced) return false;
  switch (key) {
    case vk::kInsert:
    case vk::kEnd:
    case vk::kDown:
    case vk::kNext:
    case vk::kLeft:
    case vk::kRight:
    case vk::kHome:
    case vk::kUp:
    case vk::kPrior:
    case vk::kClear:  // keypad 5
      return true;
    default:
      return false;
  }
}

}  // namespace

bool key_event_ends_wait(const KeyEvent& event) {
  if (!event.key_down) return false;
  // Alt with keypad digits types a character by its number; a console may report each digit's
  // own character as well, but the key has no code of its own.
  if (event.alt && is_keypad_digit(event)) return false;
  if (event.character != 0) return true;
  // Only Alt and Ctrl take codes away; Alt decides before Ctrl, and Shift never does.
  const bool alt = event.alt;
  const bool ctrl = !alt && event.ctrl;
  const std::uint16_t key = event.virtual_key;
  if (key >= '0' && key <= '9') return !ctrl || key == '2' || key == '6';
  if (key >= 'A' && key <= 'Z') return true;
  if (key >= vk::kNumpad0 && key <= vk::kNumpad9) return true;
  if (key >= vk::kF1 && key <= vk::kF12) return true;
  switch (key) {
    case vk::kBack:
    case vk::kTab:
    case vk::kReturn:
    case vk::kEscape:
    case vk::kSpace:
    case vk::kPrior:
    case vk::kNext:
    case vk::kEnd:
    case vk::kHome:
    case vk::kLeft:
    case vk::kUp:
    case vk::kRight:
    case vk::kDown:
    case vk::kInsert:
    case vk::kDelete:
    case vk::kMultiply:
    case vk::kAdd:
    case vk::kSubtract:
    case vk::kDecimal:
    case vk::kDivide:
    case vk::kOem5:  // backslash
    case vk::kOem4:  // [
    case vk::kOem6:  // ]
    case vk::kOemMinus:
      return true;
    case vk::kOem2:  // slash
    case vk::kOemPlus:
    case vk::kOem1:  // ;
    case vk::kOem7:  // '
    case vk::kOemComma:
    case vk::kOemPeriod:
    case vk::kOem3:  // `
      return !ctrl;
    default:  // modifiers alone, locks, Pause, the Windows and menu keys, keypad 5 without Num Lock
      return false;
  }
}

}  // namespace contatore
