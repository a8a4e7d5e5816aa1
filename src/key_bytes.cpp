#include "key_bytes.hpp"

namespace contatore {

namespace {

// A terminal sends a key as one or more bytes, with no mark where the key ends, and terminals
// disagree: some send a plain key on its own and others the same byte as the first of a longer
// key. A key is whole here at the first byte after which no terminal's key goes on; where one may
// go on, the key waits, and the reader ends it when nothing more comes within its time.
//
// Tab, Enter, Space, tilde and the other printable keys are whole at once, although four old
// terminals send a longer key that starts with one of them: a key typed ahead of the program must
// not take the next one with it, and what those keys leave behind (a control or Alt key) runs
// nothing at the shell.

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kCsi = 0x9B;  // the one-byte form of Escape [
constexpr unsigned char kSs3 = 0x8F;  // the one-byte form of Escape O

bool utf8_complete(const unsigned char* bytes, std::size_t size) {
  const unsigned char lead = bytes[0];
  const std::size_t length = lead < 0xC2   ? 1
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 1;
  for (std::size_t i = 1; i < size; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return true;  // a broken character ends where it breaks
  }
  return size >= length;
}

bool is_line_end(unsigned char b) {
  return b == '\r' || b == '\n';
}

// Control characters that some terminals send before the rest of a function or cursor key
// (Ctrl+A, B, G, R, S, V, Y, Z, backslash and caret); alone, each is also a key of its own.
bool is_lead_in(unsigned char b) {
  switch (b) {
    case 0x01:
    case 0x02:
    case 0x07:
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x19:
    case 0x1A:
    case 0x1C:
    case 0x1E:
      return true;
    default:
      return false;
  }
}

// A key of no fixed form, after its first byte: a character or two, sometimes another escape
// key, often a carriage return last. Only a line end surely ends it.
bool line_end_within(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (is_line_end(bytes[i])) return true;
  }
  return false;
}

// A control sequence after its introducer: parameter bytes, intermediate bytes and a final byte.
// After Escape [ some terminals send a control character after a final u.
bool control_sequence_complete(const unsigned char* bytes, std::size_t size, bool after_bracket) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    if (b >= 0x30 && b <= 0x3F) continue;  // a parameter
    if (b == '$' && i > 0) return true;    // a shifted editing key ends with a dollar sign
    if (b >= 0x20 && b <= 0x2F) continue;  // an intermediate
    if (b == 'u' && after_bracket) return size > i + 1;
    return true;  // the final byte, or a broken sequence, which ends where it breaks
  }
  return false;
}

// What follows Escape; empty while Escape is alone.
bool escape_key_complete(const unsigned char* bytes, std::size_t size) {
  if (size == 0) return false;  // Escape alone or the start of a key: what follows tells
  const unsigned char second = size > 1 ? bytes[1] : 0;
  switch (bytes[0]) {
    case '[':
      if (size == 1) return false;
      // Escape [ [ and Escape [ O take one more byte: function keys of some consoles.
      if (second == '[' || second == 'O') return size >= 3;
      return control_sequence_complete(bytes + 1, size - 1, true);
    case 'O':
    case 'N':
      if (size == 1) return false;
      // Another escape key may follow: a few terminals send two for one key.
      if (second == kEscape) return escape_key_complete(bytes + 2, size - 2);
      // Escape O P is F1, and on some terminals the first of the bytes of F11 to F22.
      if (bytes[0] == 'O' && second == 'P') return size >= 3;
      if (bytes[0] == 'O') return control_sequence_complete(bytes + 1, size - 1, false);
      return true;
    case '?':  // the keypad of terminals of the oldest escape style, in its keypad mode
      return size >= 2;
    case kEscape:  // Alt with a key that is itself an escape key
      return escape_key_complete(bytes + 1, size - 1);
    default:
      // Alt with a character of more than one byte.
      if (bytes[0] >= 0xC2 && bytes[0] <= 0xF4) return utf8_complete(bytes, size);
      // Alt with any other key, or a key of the oldest escape style, which many terminals
      // follow with more: a carriage return, a digit or two, another escape key.
      return line_end_within(bytes, size);
  }
}

}  // namespace

bool key_bytes_complete(const unsigned char* bytes, std::size_t size) {
  if (size == 0) return false;
  if (size >= kMaxKeyBytes) return true;
  const unsigned char lead = bytes[0];
  if (lead == kEscape) return escape_key_complete(bytes + 1, size - 1);
  if (lead == kCsi) return control_sequence_complete(bytes + 1, size - 1, true);
  // One byte follows these: Escape O in one byte; the byte that stands for NUL before a PC
  // keyboard's scan code; the first byte of every key of one console.
  if (lead == kSs3 || lead == 0x80 || lead == 0xFF) return size >= 2;
  // 0x9F opens a string in one byte, which one terminal's keys are.
  if (is_lead_in(lead) || lead == 0x9F) return line_end_within(bytes + 1, size - 1);
  return utf8_complete(bytes, size);
}

}  // namespace contatore
