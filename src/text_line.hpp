// SPDX-License-Identifier: MIT
// A short line of text built in place, without the heap or iostreams.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace contatore {

class TextLine {
 public:
  // Room for the longest line the program writes: six numbers of any int value with the
  // separators of a run record.
  static constexpr std::size_t kCapacity = 80;

  TextLine& operator<<(std::string_view text) {
    const std::size_t n = std::min(text.size(), kCapacity - size_);
    std::copy_n(text.data(), n, text_ + size_);
    size_ += n;
    return *this;
  }

  // Plain decimal: no padding, no grouping, a sign only when negative.
  TextLine& operator<<(std::int64_t number) {
    const auto result = std::to_chars(text_ + size_, text_ + kCapacity, number);
    if (result.ec == std::errc{}) size_ = static_cast<std::size_t>(result.ptr - text_);
    return *this;
  }

  const char* data() const { return text_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[kCapacity];
  std::size_t size_ = 0;
};

}  // namespace contatore
