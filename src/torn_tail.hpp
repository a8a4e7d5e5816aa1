// SPDX-License-Identifier: MIT
// What a power cut leaves of a record it tore. On a file system without a journal (ext2, ext4
// without one) a cut during a run's sync can keep the log's new size and lose the record's
// bytes: the log then ends in NUL bytes where that unreported record was, and the next record
// would join them on one line. The program never writes a NUL, so before a run appends, a short
// run of them at the very end is cut off: after the last line end, or as all the log holds.
// Nothing else is ever touched: text without a line end, a longer run of NULs (a sparse tail, a
// file made so on purpose), NULs followed by anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace contatore {

// The longest tail of NULs taken for a torn record: longer than any record the program writes.
inline constexpr std::size_t kMaxTornTail = 64;
// The bytes append() looks at: one more than the tail, for the line end before it.
inline constexpr std::size_t kTornTailWindow = kMaxTornTail + 1;

// How many bytes to cut off the end of a log of file_size bytes that ends in `tail` (all of it
// when the log is shorter than kTornTailWindow): 0 for none.
inline std::size_t torn_tail_size(std::span<const unsigned char> tail, std::uint64_t file_size) {
  const std::size_t size = tail.size();
  std::size_t nuls = 0;
  while (nuls < size && tail[size - 1 - nuls] == 0) ++nuls;
  if (nuls == 0 || nuls > kMaxTornTail) return 0;
  if (nuls == file_size) return nuls;  // a log of nothing else
  return nuls < size && tail[size - 1 - nuls] == '\n' ? nuls : 0;
}

}  // namespace contatore
