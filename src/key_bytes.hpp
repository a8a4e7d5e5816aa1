// SPDX-License-Identifier: MIT
// The bytes a terminal sends for one key: where a key ends, and which bytes are no key at all.
//
// A terminal writes the bytes of one key together and marks nowhere where the key ends. The
// reader hands them over one at a time and asks, before it reads on, whether the next byte
// belongs to the same key; the answer depends on the bytes so far and on how the next byte
// arrived (Arrival). The words used here:
//   key       what one key press sends; it ends the pause
//   report    what a terminal sends that is no key press; read whole, and the pause goes on
//   whole     no byte after the bytes so far can belong to them
//   unfinished  the bytes so far are no key yet (an escape sequence cut off, part of a
//             character): the rest may come however it comes
//   old key   a longer key that some old terminal sends and that starts as a present-day
//             terminal's key does (old_keys.hpp): taken only when it came alone in one write
//
// Read as one key:
//   - a character: ASCII, or UTF-8 of two to four bytes; any other byte alone
//   - a control character, DEL, and NUL (Ctrl+Space)
//   - Escape alone, when no byte came in the same write or was queued behind it
//   - a control sequence, Escape [ or the byte 0x9B, with its parameters and final byte:
//     cursor, editing and function keys with their modifiers, the keyboard protocol's keys
//     (final byte u), the other keys of modifyOtherKeys (27;m;k ~)
//   - Escape O (or 0x8F) and a final byte, with a parameter or two on some terminals
//   - the Linux console's F1 to F5, Escape [ [ and a letter; keys ending in $ (shifted
//     editing keys of one terminal)
//   - Alt with any of these: Escape before it
//   - a bracketed paste, Escape [ 200 ~ up to Escape [ 201 ~, however long
//   - an old key, when the write it came in holds that key and nothing else: a control
//     character, Escape and a character, NUL or 0xFF, 0x9F, F1, a keyboard protocol key or
//     Escape [ O, and the one or two bytes more that some old terminal sends after it
// Read whole as reports, which do not end the pause:
//   - the mouse: Escape [ M and three bytes, Escape [ < ... M or m, Escape [ b ; x ; y M
//   - focus: Escape [ I and Escape [ O
//   - with the keyboard protocol: key releases, and modifier or lock keys alone
// Out on purpose:
//   - the mouse's UTF-8 mode (1005), which no present-day program asks for: past column or
//     row 95 the bytes after its report are read as a key
//   - replies to queries (colours, device attributes): the run asks none, and their bytes
//     would be read as keys
//   - Escape and a key typed ahead behind it: nothing tells them from Alt with the key, which
//     is what they are taken for
//   - anything but a paste longer than kMaxKeyBytes: the key ends there
//   - a key sent in one write with as many bytes more, one or two, as an old key that starts
//     with it has (Ctrl+A, l and Enter): bytes cannot be seen before they are read, and those
//     read until they are none of the old keys are the key's
//   - the old keys that run more than two bytes past the present-day key they start with:
//     sent with the next command in one write, a key is as long as they are as soon as the
//     command is three bytes long (Ctrl+B and ls, Enter), and reading on to tell would take
//     the command's first bytes and leave the rest of it to run
#pragma once

#include <cstddef>
#include <cstdint>

namespace contatore {

// How the byte after those read so far reached the reader, which tells whether it may be part
// of the same key.
enum class Arrival : unsigned char {
  kTypedAhead = 1,  // it was already queued when the pause began, behind them
  kSameWrite = 2,   // it came in the same write of the terminal as they did
  kLater = 4,       // it came on its own afterwards
};

// How long the reader waits for a next byte when none has come yet.
enum class Wait : unsigned char {
  kNone,       // not at all: the bytes are whole, or only a byte already queued can belong
  kKeyBytes,   // the short time the bytes of one key take to come
  kPastePart,  // the far longer time between two parts of a long paste
};

// Past this many bytes a key other than a bracketed paste always ends.
inline constexpr std::size_t kMaxKeyBytes = 32;
// The length of a paste's end marker, Escape [ 201 ~: the most one read may take inside a
// paste, since the marker can end no sooner.
inline constexpr std::size_t kPasteEndLength = 6;

// The bytes of one key or report, given one at a time, and what they make so far.
class KeyBytes {
 public:
  void add(unsigned char byte);
  void clear();
  bool empty() const { return size_ == 0 && paste_size_ == 0; }
  std::uint64_t size() const { return paste_size_ > 0 ? paste_size_ : size_; }

  // Whether a next byte that arrives so belongs to the bytes so far. `left_in_write` is, for a
  // byte of the same write, how many bytes of that write are still queued, the next one
  // included; for other arrivals it is not used. When the next byte belongs for no arrival, the
  // bytes are whole.
  bool next_byte_belongs(Arrival next, std::size_t left_in_write) const;
  Wait wait_for_next_byte() const { return wait_; }
  // Whether the bytes, once they end, make a key that ends the pause: reports do not.
  bool ends_wait() const { return ends_wait_; }
  // How many bytes may be read at once without reading past the end: more than one only inside
  // a paste, and never past its end marker.
  std::size_t bytes_safe_to_read() const;

 private:
  unsigned char bytes_[kMaxKeyBytes] = {};
  std::size_t size_ = 0;
  // Of a paste, no copy: how many bytes it has had, its start marker included, and how much of
  // the end marker its last bytes are.
  std::uint64_t paste_size_ = 0;
  std::size_t paste_matched_ = 0;
  unsigned belongs_if_ = 0;  // the Arrival values of a next byte that belongs
  Wait wait_ = Wait::kNone;
  bool ends_wait_ = true;
};

}  // namespace contatore
