// SPDX-License-Identifier: MIT
// Line-end counting over in-memory buffers, against the obvious ways to do it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "execution_log.hpp"
#include "line_count.hpp"

namespace {

// A buffer of run records, as a log holds them.
const std::vector<unsigned char>& log_bytes(std::size_t size) {
  // One buffer serves each benchmark and only grows. A call with a larger size refills it and may
  // move it, so a pointer from an earlier call must not be used after that. It ends on a whole
  // record and so may exceed the size asked for; callers read just their first size bytes, which
  // can cut the last record short.
  static std::vector<unsigned char> bytes;
  if (bytes.size() < size) {
    bytes.clear();
    for (int i = 0; bytes.size() < size; ++i) {
      // The remainders keep each field in range while the records vary: i = 59 gives 4, 12, 2026,
      // 11, 59, 59.
      const contatore::RunRecord r = {1 + i % 28, 1 + i % 12, 2026, i % 24, i % 60, i % 60};
      const auto line = contatore::format_run_record(r);
      bytes.insert(bytes.end(), line.data(), line.data() + line.size());
    }
  }
  return bytes;
}

// Count is a template argument, so the call's target is fixed at compile time; run_counter has to
// call through a pointer read at run time.
template <std::uint64_t (*Count)(const unsigned char*, std::size_t)>
void run(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const unsigned char* data = log_bytes(size).data();
  for (auto _ : state) {
    std::uint64_t lines = Count(data, size);
    // Without this the unused count could let the compiler drop the work being timed.
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::uint64_t program_counter(const unsigned char* data, std::size_t size) {
  return contatore::count_line_ends(data, size);
}

// The baselines are kept out of line and unvectorised where the compiler would otherwise
// turn them into the same code as the program's counter.
__attribute__((noinline, optimize("no-tree-vectorize"))) std::uint64_t byte_loop(
    const unsigned char* data, std::size_t size) {
  std::uint64_t lines = 0;
  // The comparison adds 0 or 1, so the loop body needs no branch on the data.
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  return lines;
}

__attribute__((noinline)) std::uint64_t std_count(const unsigned char* data, std::size_t size) {
  return static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
}

__attribute__((noinline)) std::uint64_t memchr_loop(const unsigned char* data, std::size_t size) {
  std::uint64_t lines = 0;
  const unsigned char* end = data + size;
  // One call per line end, plus a last one that finds nothing. When the final byte is a line end,
  // data reaches end and the search of zero bytes returns null.
  while (const void* found = std::memchr(data, '\n', static_cast<std::size_t>(end - data))) {
    ++lines;
    data = static_cast<const unsigned char*>(found) + 1;
  }
  return lines;
}

// Gives four sizes: 4 KiB, 64 KiB, 1 MiB and 16 MiB.
#define SIZES RangeMultiplier(16)->Range(4 << 10, 16 << 20)
BENCHMARK(run<program_counter>)->Name("count_line_ends")->SIZES;
BENCHMARK(run<byte_loop>)->Name("baseline/byte_loop")->SIZES;
BENCHMARK(run<std_count>)->Name("baseline/std_count")->SIZES;
BENCHMARK(run<memchr_loop>)->Name("baseline/memchr_loop")->SIZES;

// Each build of the counter that this CPU runs, count_line_ends' choice among them included.
void run_counter(benchmark::State& state, const contatore::LineCounter* counter) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const unsigned char* data = log_bytes(size).data();
  for (auto _ : state) {
    std::uint64_t lines = counter->count(data, size);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks keep each counter's address until they run below, so the counters must outlive
  // this loop.
  for (const contatore::LineCounter& counter : contatore::line_counters()) {
    if (!counter.runs_here()) continue;
    benchmark::RegisterBenchmark((std::string("counter/") + counter.name).c_str(), run_counter,
                                 &counter)
        ->SIZES;
  }
  // Takes the library's own flags out of argv, so whatever is left over is an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
