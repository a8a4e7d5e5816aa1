// SPDX-License-Identifier: MIT
// What a power cut leaves of the records it tore. A file system may keep the log's new size and
// lose the bytes of records whose syncs were under way, on ext2 and ext4 without a journal and,
// now and then, with one: the log then ends in NUL bytes where those unreported records were,
// one stretch for all of them, after a line end, after part of a record, or as all the log holds,
// and the next record would join them on one line. The program never writes a NUL, so before a
// run appends, a stretch of NULs at the very end is cut off, up to kMaxTornTail of them, more than
// the records of thousands of runs at once. A longer stretch is kept: a sparse tail, a file made
// so on purpose. NULs followed by anything are never touched.
#pragma once

#include <cstddef>
#include <span>

namespace contatore {

// The longest tail of NULs taken for torn records.
inline constexpr std::size_t kMaxTornTail = std::size_t{64} << 10;
// The bytes a run looks at when the log ends in a NUL: one more than the tail, to tell a longer
// stretch.
inline constexpr std::size_t kTornTailWindow = kMaxTornTail + 1;

// How many bytes to cut off the end of a log that ends in `tail`, its last kTornTailWindow bytes
// or all of it when it is shorter: 0 for none.
inline std::size_t torn_tail_size(std::span<const unsigned char> tail) {
  std::size_t nuls = 0;
  while (nuls < tail.size() && tail[tail.size() - 1 - nuls] == 0) ++nuls;
  return nuls <= kMaxTornTail ? nuls : 0;
}

}  // namespace contatore
