// SPDX-License-Identifier: MIT
#include "key_bytes.hpp"

#include <string_view>

#include "old_keys.hpp"

namespace contatore {

namespace {

// Terminals disagree: some send as a key of its own what others send as the start of a longer
// key. A key ends at its shortest form, the one every present-day terminal sends. An old
// terminal's longer form (old_keys.hpp) is taken only when the write it came in holds exactly
// that form: the reader knows how many bytes of the write are still queued before it reads
// them, and reads on only while what it has read and what is queued can still make one of the
// known forms. Any other byte after a whole key is the next key, whether it came in the same
// write, was typed ahead or comes later; only bytes that make no key yet wait for their rest.
//
// Tab, Enter, Space, tilde and the other printable keys are whole at once, although four old
// terminals send a longer key that starts with one of them: what those keys leave behind (a
// control or Alt key) runs nothing at the shell.

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kCsi = 0x9B;  // the one-byte form of Escape [
constexpr unsigned char kSs3 = 0x8F;  // the one-byte form of Escape O

constexpr unsigned kTypedAhead = static_cast<unsigned>(Arrival::kTypedAhead);
constexpr unsigned kSameWrite = static_cast<unsigned>(Arrival::kSameWrite);
constexpr unsigned kAnyArrival = kTypedAhead | kSameWrite | static_cast<unsigned>(Arrival::kLater);

// A bracketed paste opens with Escape [ 200 ~, or 0x9B 200 ~, and ends with Escape [ 201 ~.
constexpr std::size_t kPasteStartLength = 6;
constexpr std::size_t kShortPasteStartLength = kPasteStartLength - 1;  // 0x9B for Escape [
constexpr unsigned char kPasteEnd[] = {kEscape, '[', '2', '0', '1', '~'};
static_assert(sizeof kPasteEnd == kPasteEndLength);

// What the bytes so far make: which arrivals of a next byte belong to them, whether the reader
// waits for one, and whether they end the wait.
struct Shape {
  unsigned belongs_if = 0;
  bool waits = false;
  bool ends_wait = true;
  bool opens_paste = false;
};

// Whole: no byte after them belongs to them.
constexpr Shape whole() {
  return {};
}
// A report or a key release, whole: it does not end the wait.
constexpr Shape report() {
  return {.ends_wait = false};
}
// No key yet: its rest may come however it comes. Cut off, it ends the wait all the same.
constexpr Shape unfinished(bool ends_wait = true) {
  return {.belongs_if = kAnyArrival, .waits = true, .ends_wait = ends_wait};
}

// Whether the bytes so far, and the `left` bytes still queued of their write, can make exactly
// one of the old keys, which then came alone in that write. A byte cannot be seen before it is
// read, and once read it is the key's: a write just as long as an old key that it turns out not
// to be loses what was read of it, at most the two bytes after the present-day key.
bool old_key_goes_on(const unsigned char* bytes, std::size_t size, std::size_t left) {
  for (const std::string_view old : kOldKeys) {
    if (old.size() != size + left) continue;
    std::size_t i = 0;
    while (i < size && bytes[i] == static_cast<unsigned char>(old[i])) ++i;
    if (i == size) return true;
  }
  return false;
}

Shape utf8(const unsigned char* bytes, std::size_t size) {
  const unsigned char lead = bytes[0];
  const std::size_t length = lead < 0xC2   ? 1
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 1;
  for (std::size_t i = 1; i < size; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return whole();  // a broken character ends where it breaks
  }
  return size >= length ? whole() : unfinished();
}

// The first two numbers of a parameter list: the key's code (its first part, before a colon) and
// the part of the second parameter after a colon, the kind of event. 0 where there is none.
struct KeyReport {
  unsigned long code = 0;
  unsigned long event = 0;
  int parameters = 1;
  bool colon = false;
};

KeyReport read_parameters(const unsigned char* bytes, std::size_t size) {
  KeyReport report;
  int parameter = 0, part = 0;
  unsigned long number = 0;
  const auto keep = [&] {
    if (parameter == 0 && part == 0) report.code = number;
    if (parameter == 1 && part == 1) report.event = number;
    number = 0;
  };
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    if (b >= '0' && b <= '9') {
      if (number < 1'000'000) number = number * 10 + (b - '0');
    } else if (b == ':') {
      keep();
      ++part;
      report.colon = true;
    } else if (b == ';') {
      keep();
      ++parameter;
      part = 0;
      ++report.parameters;
    }
  }
  keep();
  return report;
}

// A key release, or a modifier or lock key alone, of the keyboard protocol that reports them.
bool is_release_or_modifier(const KeyReport& key, unsigned char final_byte) {
  constexpr unsigned long kRelease = 3;
  if (key.event == kRelease) return true;
  if (final_byte != 'u') return false;
  constexpr unsigned long kCapsLock = 57358, kNumLock = 57360;          // and Scroll Lock between
  constexpr unsigned long kLeftShift = 57441, kIsoLevel5Shift = 57454;  // every modifier key
  return (key.code >= kCapsLock && key.code <= kNumLock) ||
         (key.code >= kLeftShift && key.code <= kIsoLevel5Shift);
}

// A control sequence with its final byte at the end of its parameters.
Shape finished_sequence(const unsigned char* parameters, std::size_t size,
                        unsigned char final_byte) {
  const unsigned char first = size > 0 ? parameters[0] : 0;
  if (first == '<') {  // the mouse's reports in decimal, or another terminal's private sequence
    return final_byte == 'M' || final_byte == 'm' ? report() : whole();
  }
  if (first >= '<' && first <= '?') return whole();
  const KeyReport key = read_parameters(parameters, size);
  // The mouse's decimal report of another terminal: button, column, row.
  if (final_byte == 'M' && key.parameters == 3 && !key.colon) return report();
  if (is_release_or_modifier(key, final_byte)) return report();
  if (final_byte == '~' && size == 3 && parameters[0] == '2' && parameters[1] == '0' &&
      parameters[2] == '0') {
    return {.opens_paste = true};
  }
  return whole();
}

// A control sequence after its introducer: parameter bytes, intermediate bytes and a final byte.
Shape control_sequence(const unsigned char* bytes, std::size_t size) {
  if (size == 0) return unfinished();
  switch (bytes[0]) {
    case 'I':  // the terminal has the focus again
      return report();
    case 'O':  // the terminal lost the focus; with one byte more, a key of old terminals
      return size == 1 ? report() : whole();
    case 'M':  // a mouse report, button, column and row in a byte each; alone, a key of old ones
      if (size == 1) return {.belongs_if = kTypedAhead | kSameWrite};
      return size < 4 ? unfinished(false) : report();
    default:
      break;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    if (b >= 0x30 && b <= 0x3F) continue;      // a parameter
    if (b == '$' && i > 0) return whole();     // a shifted editing key ends with a dollar sign
    if (b >= 0x20 && b <= 0x2F) continue;      // an intermediate
    if (b < 0x40 || b > 0x7E) return whole();  // broken, it ends where it breaks
    if (i + 1 < size) return whole();          // an old key's byte after the final byte
    return finished_sequence(bytes, i, b);
  }
  return unfinished();
}

// What follows Escape O: a final byte, after a parameter or two on some terminals.
Shape single_shift(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    if (b >= 0x20 && b <= 0x3F) continue;
    return whole();  // with a byte more after it, an old key
  }
  return unfinished();
}

// What follows Escape; nothing while Escape is alone.
Shape escape_key(const unsigned char* bytes, std::size_t size) {
  // Escape alone is a key, or the start of one whose bytes came in the same write. The reader
  // gives what would follow the time it takes to come; a key that comes later on its own is
  // the next key.
  if (size == 0) return {.belongs_if = kTypedAhead | kSameWrite, .waits = true};
  switch (bytes[0]) {
    case '[':
      // Escape [ [ takes one more byte: the function keys of one console.
      if (size > 1 && bytes[1] == '[') return size >= 3 ? whole() : unfinished();
      return control_sequence(bytes + 1, size - 1);
    case 'O':
      if (size == 1) return unfinished();
      // Another escape key may follow: a few terminals send two for one key.
      if (bytes[1] == kEscape) return escape_key(bytes + 2, size - 2);
      return single_shift(bytes + 1, size - 1);
    case kEscape:  // Alt with a key that is itself an escape key
      return escape_key(bytes + 1, size - 1);
    default:
      // Alt with a character of more than one byte.
      if (bytes[0] >= 0xC2 && bytes[0] <= 0xF4) return utf8(bytes, size);
      // Alt with any other key, or the start of an old key of the oldest escape style.
      return whole();
  }
}

Shape shape_of(const unsigned char* bytes, std::size_t size) {
  const unsigned char lead = bytes[0];
  if (lead == kEscape) return escape_key(bytes + 1, size - 1);
  if (lead == kCsi) return control_sequence(bytes + 1, size - 1);
  if (lead == kSs3) return size >= 2 ? whole() : unfinished();
  // A control character alone, NUL (Ctrl+Space) and 0xFF too, is a key, whatever old keys
  // start with it.
  return utf8(bytes, size);
}

}  // namespace

void KeyBytes::add(unsigned char byte) {
  if (paste_size_ > 0) {
    ++paste_size_;
    if (byte == kPasteEnd[paste_matched_]) {
      ++paste_matched_;
    } else {
      paste_matched_ = byte == kPasteEnd[0] ? 1 : 0;  // no part of the marker repeats its start
    }
    if (paste_matched_ == sizeof kPasteEnd) {
      belongs_if_ = 0;
      wait_ = Wait::kNone;
    }
    return;
  }
  if (size_ >= kMaxKeyBytes) return;
  bytes_[size_++] = byte;
  const Shape shape = shape_of(bytes_, size_);
  belongs_if_ = shape.belongs_if;
  wait_ = shape.waits ? Wait::kKeyBytes : Wait::kNone;
  ends_wait_ = shape.ends_wait;
  // A paste opens a key of its own (not Alt with its marker) and is one key up to its end marker.
  const bool marker_alone =
      size_ == (bytes_[0] == kEscape ? kPasteStartLength : kShortPasteStartLength);
  if (shape.opens_paste && marker_alone) {
    paste_size_ = size_;
    paste_matched_ = 0;
    belongs_if_ = kAnyArrival;
    wait_ = Wait::kPastePart;
  }
  if (size_ >= kMaxKeyBytes) belongs_if_ = 0;
}

void KeyBytes::clear() {
  *this = KeyBytes();
}

bool KeyBytes::next_byte_belongs(Arrival next, std::size_t left_in_write) const {
  if ((belongs_if_ & static_cast<unsigned>(next)) != 0) return true;
  return next == Arrival::kSameWrite && paste_size_ == 0 && size_ < kMaxKeyBytes &&
         old_key_goes_on(bytes_, size_, left_in_write);
}

std::size_t KeyBytes::bytes_safe_to_read() const {
  return paste_size_ == 0 ? 1 : sizeof kPasteEnd - paste_matched_;
}

}  // namespace contatore
