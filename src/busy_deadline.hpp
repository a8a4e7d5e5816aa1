// SPDX-License-Identifier: MIT
// How long a run waits for a log that another program holds busy (a lease on POSIX, an open
// without sharing on Windows) or another run holds locked: about a second in all. The first wait
// sets the deadline, and every later wait of the same run keeps to it, so that a log held
// throughout costs the run one second, not one for each open or lock. The platform files read
// the clock and pause; what to do next is decided here.
#pragma once

#include <cstdint>

namespace contatore {

class BusyDeadline {
 public:
  static constexpr std::uint32_t kMilliseconds = 1000;

  // An open has just found the log busy at now, in milliseconds of a monotonic clock that may
  // wrap around: whether to try it again after a pause. Once false, always false.
  bool try_again(std::uint32_t now) { return left(now) > 0; }

  // The same, as the milliseconds left to wait: 0 for none.
  std::uint32_t left(std::uint32_t now) {
    if (over_) return 0;
    if (!set_) {
      set_ = true;
      start_ = now;
    }
    // Unsigned, the difference is right across a wrap of the clock.
    const auto waited = static_cast<std::uint32_t>(now - start_);
    over_ = waited >= kMilliseconds;
    return over_ ? 0 : kMilliseconds - waited;
  }

 private:
  bool set_ = false;
  bool over_ = false;
  std::uint32_t start_ = 0;
};

}  // namespace contatore
