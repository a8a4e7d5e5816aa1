// SPDX-License-Identifier: MIT
// CPUs without builds of their own: the generic counter alone.
#include "line_count.hpp"

namespace contatore {

std::span<const LineCounter> line_counters() {
  static constexpr LineCounter kCounters[] = {kGenericLineCounter};
  return kCounters;
}

}  // namespace contatore
