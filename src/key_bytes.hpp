// SPDX-License-Identifier: MIT
// The bytes a terminal sends for one key: where a key ends, and which bytes are no key at all.
#pragma once

#include <cstddef>

namespace contatore {

// A terminal sends one key as a few bytes written together: a character or its UTF-8 sequence,
// a control character, an escape sequence, Escape before either for Alt, or a form of its own.
// How the byte after those read so far reaches the reader tells whether it may belong to them.
enum class Arrival : unsigned char {
  kTypedAhead = 1,  // it was already queued when the wait began, behind them
  kWithIt = 2,      // it came together with them, in the same write of the terminal
  kLater = 4,       // it came on its own afterwards, within the time a key's bytes take
};

// Past this many bytes a key always ends; a bracketed paste, which is one key, past the other.
inline constexpr std::size_t kMaxKeyBytes = 32;
inline constexpr std::size_t kMaxPasteBytes = std::size_t{1} << 20;

// The bytes of one key or report, given one at a time, and what they make so far.
class KeyBytes {
 public:
  void add(unsigned char byte);
  void clear();
  bool empty() const { return size_ == 0 && paste_size_ == 0; }
  std::size_t size() const { return paste_size_ > 0 ? paste_size_ : size_; }

  // Whether a next byte that arrives so belongs with the bytes so far. When it does not for any
  // arrival, the bytes are whole.
  bool goes_on(Arrival next) const { return (takes_ & static_cast<unsigned>(next)) != 0; }
  // Whether the reader, with no next byte there yet, waits the time a key's bytes take for one.
  bool waits() const { return waits_; }
  // Whether the bytes are a paste that has not ended yet: a terminal may hand its next part on
  // long after the last, and nothing else can come before its end marker.
  bool in_paste() const { return paste_size_ > 0 && takes_ != 0; }
  // Whether the bytes, once they end, make a key that ends the wait: mouse and focus reports,
  // key releases and modifier keys alone do not.
  bool ends_wait() const { return ends_wait_; }
  // How many bytes may be read at once without reading past the end: more than one only inside
  // a paste, where no end can come sooner.
  std::size_t room() const;

 private:
  void classify();

  unsigned char bytes_[kMaxKeyBytes] = {};
  std::size_t size_ = 0;
  std::size_t paste_size_ = 0;     // the bytes of a paste, its start marker included
  std::size_t paste_matched_ = 0;  // how much of the end marker the paste's last bytes are
  unsigned takes_ = 0;
  bool waits_ = false;
  bool ends_wait_ = true;
};

}  // namespace contatore
