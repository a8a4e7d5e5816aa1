// SPDX-License-Identifier: MIT
// Counting the line ends of a buffer: the one loop a count of the log spends its time in, built
// for several kinds of CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace contatore {

// The number of LF bytes in data: the complete lines, since a CR before an LF belongs to it.
std::uint64_t count_line_ends(const unsigned char* data, std::size_t size);

// The builds of the counter, each for CPU features of its own: the generic one first, then on
// x86 one for SSE2 and one for AVX2. count_line_ends uses the generic one for a short buffer,
// and otherwise the last one this CPU runs, chosen at the first count that needs it.
struct LineCounter {
  const char* name;
  bool (*runs_here)();
  std::uint64_t (*count)(const unsigned char* data, std::size_t size);
};
std::span<const LineCounter> line_counters();

// What the builds share. Each of them counts in byte-wide lanes; past this many 64-byte blocks,
// a lane's count could wrap.
inline constexpr std::size_t kMaxLaneBlocks = 255;
std::uint64_t count_byte_by_byte(const unsigned char* data, std::size_t size);
std::uint64_t count_generic(const unsigned char* data, std::size_t size);
inline bool runs_on_every_cpu() {
  return true;
}
inline constexpr LineCounter kGenericLineCounter = {"generic", runs_on_every_cpu, count_generic};

}  // namespace contatore
