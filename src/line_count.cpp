#include "line_count.hpp"

#include <algorithm>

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

const LineCounter& fastest_line_counter() {
  const std::span<const LineCounter> counters = line_counters();
  std::size_t i = counters.size() - 1;
  while (!counters[i].runs_here()) --i;  // the generic one always does
  return counters[i];
}

// Chosen once, before main runs: the CPU does not change under a run.
const LineCounter& chosen_line_counter = fastest_line_counter();

}  // namespace

std::uint64_t count_line_ends(const unsigned char* data, std::size_t size) {
  return chosen_line_counter.count(data, size);
}

}  // namespace contatore
