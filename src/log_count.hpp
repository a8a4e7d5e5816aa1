// SPDX-License-Identifier: MIT
// Counting the line ends of the open log: read in pieces that grow from small to the buffer's
// size as the reading goes on, so that a short log touches little memory; its holes skipped where
// the system finds them; a big log in ranges, each read by a thread of its own into a buffer of its
// own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace contatore {

// The largest piece a read takes, and the first one.
inline constexpr std::size_t kReadBufferSize = std::size_t{1} << 20;
inline constexpr std::size_t kFirstReadSize = std::size_t{64} << 10;

// From this much data on, in one stretch between holes, a count uses several threads: below
// it, starting them costs more than they gain.
inline constexpr std::uint64_t kThreadedCountFrom = std::uint64_t{32} << 20;

// The line ends among the first size bytes of file, size being what it held when it was
// opened: a log that others keep growing still ends the count, and one cut short meanwhile
// counts what was read of it.
std::uint64_t count_file_line_ends(platform::File file, std::uint64_t size);

// The same, with stretches of threaded_from bytes and more counted in `threads` ranges (at most
// platform::kMaxThreads), for tests of the split.
std::uint64_t count_file_line_ends(platform::File file, std::uint64_t size,
                                   std::uint64_t threaded_from, unsigned threads);

// Where range `part` of `parts` ranges of [begin, end) begins: the ranges are as even as a
// page boundary at each start allows, and range `parts` begins at end.
std::uint64_t range_begin(std::uint64_t begin, std::uint64_t end, unsigned parts, unsigned part);

}  // namespace contatore
