// SPDX-License-Identifier: MIT
// One entry of the recorder's journal, as the recorder writes it and the replay reads it: both
// are built for the machine they run on, so the layout is that machine's.
#pragma once

#include <cstdint>

namespace replay {

enum class EventKind : std::uint32_t {
  kWrite = 1,    // `length` bytes at `offset`, which follow the header
  kFlush = 2,    // the device's cache flushed: every write before it is on stable storage
  kDiscard = 3,  // `length` bytes at `offset` discarded or zeroed: old bytes or zeros
};

struct EventHeader {
  std::uint32_t kind;
  std::uint32_t reserved;
  std::uint64_t offset;
  std::uint64_t length;
  std::int64_t seconds;  // CLOCK_REALTIME when the device was given it
  std::int64_t nanoseconds;
};

}  // namespace replay
