// SPDX-License-Identifier: MIT
// The key reader's grammar under libFuzzer. The input's first byte says how the bytes after it
// arrive; they are read as the pause reads them, and each key but a paste must end by its limit.
// Then the input picks a row of well-formed keys, typed ahead or coming one after another, and each
// key must be read to its end and not a byte further.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_bytes.hpp"

namespace {

using contatore::Arrival;
using contatore::KeyBytes;

[[noreturn]] void fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "key_bytes_fuzz: %s (at byte %zu)\n", what, at);
  std::abort();
}

bool starts_paste(const std::uint8_t* bytes, std::size_t size) {
  static const std::string kStart = "\x1b[200~", kShortStart =
                                                     "\x9b"
                                                     "200~";
  const std::string front(reinterpret_cast<const char*>(bytes), size < 6 ? size : 6);
  return front == kStart || front.substr(0, 5) == kShortStart;
}

// Reads keys off the bytes, the one at `i` arriving as `arrival(i)` says, and returns where each
// read ended. A byte of the same write goes with the byte before it, and the reader knows how
// many bytes of its write are still queued. Reads a paste as many bytes at once as the reader
// may.
template <typename ArrivalOf>
std::vector<std::size_t> read_keys(const std::uint8_t* bytes, std::size_t size, ArrivalOf arrival) {
  std::vector<Arrival> arrivals(size);
  std::vector<std::size_t> left_in_write(size + 1, 0);
  for (std::size_t i = 0; i < size; ++i) arrivals[i] = arrival(i);
  for (std::size_t i = size; i-- > 0;) {
    left_in_write[i] = arrivals[i] == Arrival::kSameWrite ? left_in_write[i + 1] + 1 : 0;
  }
  std::vector<std::size_t> ends;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t start = i;
    KeyBytes key;
    key.add(bytes[i++]);
    while (i < size && key.next_byte_belongs(arrivals[i], left_in_write[i])) {
      const std::size_t room = key.bytes_safe_to_read();
      if (room == 0) fail("room for no byte while the next one belongs", i);
      if (room > contatore::kPasteEndLength) fail("room for more than the reader reads", i);
      for (std::size_t n = 0; n < room && i < size; ++n) key.add(bytes[i++]);
    }
    const std::size_t length = i - start;
    if (key.size() != length) fail("the key's size is not what it was given", i);
    // A paste goes on to its end marker, however long; any other key ends by its limit.
    if (!starts_paste(bytes + start, size - start)) {
      if (length > contatore::kMaxKeyBytes) fail("a key went on past its limit", i);
      if (length == contatore::kMaxKeyBytes && key.next_byte_belongs(Arrival::kSameWrite, 1))
        fail("a key at its limit takes a byte more", i);
    }
    ends.push_back(i);
  }
  return ends;
}

// Well-formed keys of present-day terminals, each made from a few input bytes.
class KeyMaker {
 public:
  KeyMaker(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  bool done() const { return at_ >= size_; }

  std::string next() {
    const std::uint8_t kind = take();
    switch (kind % 10) {
      case 0:  // a printable character
        return std::string(1, static_cast<char>(0x20 + take() % 0x5F));
      case 1: {  // a control character: NUL and every other but Escape
        const auto c = static_cast<char>(take() % 0x20);
        return c == 0x1B ? std::string("\x7f") : std::string(1, c);
      }
      case 2:
        return utf8(0x80 + take() * 0x101 % 0x10FF80);
      case 3: {
        const std::string p = parameters();
        return "\x1b[" + p + final_byte(p);
      }
      case 4:
        return std::string("\x1bO") + static_cast<char>('A' + take() % 26);
      case 5: {  // Alt with a printable character other than those that open a sequence
        char c = static_cast<char>(0x20 + take() % 0x5F);
        if (c == '[' || c == 'O') c = 'x';
        return std::string("\x1b") + c;
      }
      case 6: {
        const std::string p = parameters();
        return "\x1b\x1b[" + p + final_byte(p);
      }
      case 7:
        return std::string("\x1b[[") + static_cast<char>('A' + take() % 5);
      case 8:  // a report: mouse, key release, modifier alone
        switch (take() % 3) {
          case 0:
            return std::string("\x1b[M") + static_cast<char>(0x20 + take() % 0xE0) +
                   static_cast<char>(0x21 + take() % 0xDF) +
                   static_cast<char>(0x21 + take() % 0xDF);
          case 1:
            return "\x1b[<" + std::to_string(take()) + ";" + std::to_string(take()) + ";" +
                   std::to_string(take()) + (take() % 2 ? "M" : "m");
          default:
            return "\x1b[" + std::to_string(57441 + take() % 14) +
                   ";1:" + std::to_string(1 + take() % 3) + "u";
        }
      default:
        return "\x1b[200~" + std::string(take() % 40, static_cast<char>('a' + take() % 26)) +
               "\x1b[201~";
    }
  }

 private:
  std::uint8_t take() { return at_ < size_ ? bytes_[at_++] : 0; }

  std::string parameters() {
    std::string text;
    const int count = take() % 4;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ';';
      text += std::to_string(take() % 100);
    }
    return text == "200" ? "20" : text;
  }

  // A final byte; M or [ with no parameter before would open a longer key.
  char final_byte(const std::string& parameters) {
    const char c = static_cast<char>(0x40 + take() % 0x3F);
    return parameters.empty() && (c == 'M' || c == '[') ? '~' : c;
  }

  static std::string utf8(std::uint32_t c) {
    if (c >= 0xD800 && c < 0xE000) c = 0xE9;
    std::string s;
    if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  }

  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;

  // Any bytes, arriving all alike or each as its own value says.
  const Arrival kArrivals[] = {Arrival::kTypedAhead, Arrival::kSameWrite, Arrival::kLater};
  read_keys(bytes, count, [&](std::size_t i) {
    return mode % 4 < 3 ? kArrivals[mode % 4] : kArrivals[(bytes[i] ^ i) % 3];
  });

  // Well-formed keys one after another: within a key its bytes come together; the next key is
  // typed ahead or comes later.
  KeyMaker maker(bytes, count);
  std::string row;
  std::vector<std::size_t> ends;
  while (!maker.done() && row.size() < 4096) {
    row += maker.next();
    ends.push_back(row.size());
  }
  const auto* keys = reinterpret_cast<const std::uint8_t*>(row.data());
  const Arrival between = mode & 0x80 ? Arrival::kLater : Arrival::kTypedAhead;
  std::size_t key = 0;
  const auto read = read_keys(keys, row.size(), [&](std::size_t i) {
    while (ends[key] < i) ++key;
    if (ends[key] == i) return between;
    return mode & 0x80 ? Arrival::kSameWrite : Arrival::kTypedAhead;
  });
  if (read != ends) {
    std::size_t n = 0;
    while (n < read.size() && n < ends.size() && read[n] == ends[n]) ++n;
    fail("a well-formed key was not read to its end and no further",
         n < read.size() ? read[n] : row.size());
  }
  return 0;
}
