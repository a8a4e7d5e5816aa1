// SPDX-License-Identifier: MIT
// What counting costs inside one process, without the program's start-up, built natively and
// for Windows, so that the two can be timed side by side (under wine, and held to one processor
// with taskset):
//
//   count_time FILE [RUNS]   the count of FILE as a run makes it (its reads, its threads), RUNS
//                            times (10); the line ends, and the fastest and the median time
//   count_time counters      each line counter this CPU runs, alone on 1 MiB of records in
//                            memory (the largest piece a count reads), in GB/s
//   count_time reads FILE    reading FILE through the program's reads alone, in its largest
//                            pieces, counting nothing: what the reads cost apart from the count
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "execution_log.hpp"
#include "line_count.hpp"
#include "log_count.hpp"
#include "platform.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Work>
std::vector<double> times_of(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(milliseconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times;
}

contatore::platform::File open_log(const char* name, std::uint64_t* size) {
  contatore::BusyDeadline busy;
  return contatore::platform::open_for_reading(name, size, busy);
}

int time_count(const char* name, int runs) {
  std::uint64_t size = 0;
  const auto file = open_log(name, &size);
  if (file == contatore::platform::kNoFile) return 1;
  std::uint64_t lines = 0;
  const auto times = times_of(runs, [&] { lines = contatore::count_file_line_ends(file, size); });
  contatore::platform::close(file);
  std::printf("%llu line ends; fastest %.1f ms, median %.1f ms of %d\n",
              static_cast<unsigned long long>(lines), times.front(), times[times.size() / 2], runs);
  return 0;
}

int time_reads(const char* name, int runs) {
  std::uint64_t size = 0;
  const auto file = open_log(name, &size);
  if (file == contatore::platform::kNoFile) return 1;
  // Page-aligned, as the count's own buffers are.
  alignas(4096) static unsigned char buffer[contatore::kReadBufferSize];
  const auto times = times_of(runs, [&] {
    for (std::uint64_t at = 0; at < size;) {
      const auto got = contatore::platform::read_at(file, buffer, sizeof buffer, at);
      if (got <= 0) break;
      at += static_cast<std::uint64_t>(got);
    }
  });
  contatore::platform::close(file);
  std::printf("reads alone: fastest %.1f ms, median %.1f ms of %d\n", times.front(),
              times[times.size() / 2], runs);
  return 0;
}

int time_counters() {
  std::vector<unsigned char> bytes;
  for (int i = 0; bytes.size() < contatore::kReadBufferSize; ++i) {
    const contatore::RunRecord r = {1 + i % 28, 1 + i % 12, 2026, i % 24, i % 60, i % 60};
    const auto line = contatore::format_run_record(r);
    bytes.insert(bytes.end(), line.data(), line.data() + line.size());
  }
  bytes.resize(contatore::kReadBufferSize);
  constexpr int kRounds = 2000;  // 2 GiB in all, a little more than the big log
  for (const auto& counter : contatore::line_counters()) {
    if (!counter.runs_here()) continue;
    volatile std::uint64_t sink = 0;
    const auto times = times_of(5, [&] {
      for (int i = 0; i < kRounds; ++i) sink = sink + counter.count(bytes.data(), bytes.size());
    });
    const double gigabytes = double(kRounds) * double(bytes.size()) / 1e9;
    std::printf("%-8s %6.2f GB/s\n", counter.name, gigabytes / (times.front() / 1000));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "counters" && argc == 2) return time_counters();
  if (verb == "reads" && argc == 3) return time_reads(argv[2], 10);
  if (argc == 2 || argc == 3) return time_count(argv[1], argc == 3 ? std::atoi(argv[2]) : 10);
  std::fprintf(stderr, "usage: count_time FILE [RUNS] | counters | reads FILE\n");
  return 2;
}
