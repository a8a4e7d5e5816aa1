// SPDX-License-Identifier: MIT
#include "line_count.hpp"

#include <algorithm>
#include <atomic>

namespace contatore {

std::uint64_t count_byte_by_byte(const unsigned char* data, std::size_t size) {
  std::uint64_t total = 0;
  for (; size > 0; --size) total += *data++ == '\n';
  return total;
}

// Each lane counts the line ends at its offset in 64-byte blocks. Both loops have fixed shapes
// the compiler turns into vector compares wherever the target has them.
std::uint64_t count_generic(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kLanes = 64;
  std::uint64_t total = 0;
  while (size >= kLanes) {
    const std::size_t blocks = std::min(size / kLanes, kMaxLaneBlocks);
    unsigned char lanes[kLanes] = {};
    for (std::size_t b = 0; b < blocks; ++b, data += kLanes) {
      for (std::size_t i = 0; i < kLanes; ++i) lanes[i] += data[i] == '\n';
    }
    for (const unsigned char lane : lanes) total += lane;
    size -= blocks * kLanes;
  }
  return total + count_byte_by_byte(data, size);
}

namespace {

// The fastest build this CPU runs. Asking the CPU takes a few CPUID instructions, each of
// them costly in a virtual machine, so it is only asked when a count first needs it, not at
// every start.
std::uint64_t (*chosen_counter())(const unsigned char*, std::size_t) {
  using Count = std::uint64_t (*)(const unsigned char*, std::size_t);
  static std::atomic<Count> chosen{nullptr};  // counting threads may ask at the same time
  Count count = chosen.load(std::memory_order_relaxed);
  if (count == nullptr) {
    const std::span<const LineCounter> counters = line_counters();
    std::size_t i = counters.size() - 1;
    while (!counters[i].runs_here()) --i;  // the generic one always does
    count = counters[i].count;
    chosen.store(count, std::memory_order_relaxed);
  }
  return count;
}

}  // namespace

std::uint64_t count_line_ends(const unsigned char* data, std::size_t size) {
  // Below this, the generic build is done before the CPU would have answered.
  constexpr std::size_t kVectorFrom = std::size_t{64} << 10;
  if (size < kVectorFrom) return count_generic(data, size);
  return chosen_counter()(data, size);
}

}  // namespace contatore
