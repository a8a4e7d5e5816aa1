#include "execution_log.hpp"

#include <algorithm>

namespace contatore {

TextLine format_run_record(const RunRecord& r) {
  TextLine line;
  line << r.day << "-" << r.month << "-" << r.year << "  " << r.hour << ":" << r.minute << ":"
       << r.second << "\r\n";
  return line;
}

// On x86-64 the loop is built twice, for AVX2 and for any CPU; the loader picks one at start-up.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define CONTATORE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CONTATORE_VECTOR_CLONES
#endif

CONTATORE_VECTOR_CLONES
std::uint64_t count_line_ends(const unsigned char* data, std::size_t size) {
  // Each lane counts the line ends at its offset in 64-byte blocks; a byte counter cannot wrap
  // within 255 blocks. Both loops have fixed shapes the compiler turns into vector compares.
  constexpr std::size_t kLanes = 64;
  constexpr std::size_t kMaxBlocks = 255;
  std::uint64_t total = 0;
  while (size >= kLanes) {
    const std::size_t blocks = std::min(size / kLanes, kMaxBlocks);
    unsigned char lanes[kLanes] = {};
    for (std::size_t b = 0; b < blocks; ++b, data += kLanes) {
      for (std::size_t i = 0; i < kLanes; ++i) lanes[i] += data[i] == '\n';
    }
    for (const unsigned char lane : lanes) total += lane;
    size -= blocks * kLanes;
  }
  for (; size > 0; --size) total += *data++ == '\n';
  return total;
}

void ExecutionLog::append_run_record() {
  close();
  file_ = platform::open_for_append(kLogName);
  if (file_ == platform::kNoFile) return;  // not writable, or not a regular file: no record
  RunRecord now;
  // A clock that cannot be read (a time past what the calendar holds) leaves no record rather
  // than a false one.
  if (platform::read_local_clock(&now)) {
    const TextLine line = format_run_record(now);
    platform::append(file_, line.data(), line.size());
  }
  close();
}

std::int64_t ExecutionLog::count_run_records() {
  close();
  std::uint64_t left = 0;
  file_ = platform::open_for_reading(kLogName, &left);
  if (file_ == platform::kNoFile) return 0;  // missing, unreadable or not a regular file

  // One buffer for the whole program; it is only touched here.
  static unsigned char buffer[kReadBufferSize];
  std::uint64_t lines = 0;
  // Reading stops at the size the log had when it was opened, so a log that others keep
  // growing still ends the count.
  while (left > 0) {
    const std::ptrdiff_t got =
        platform::read(file_, buffer, std::min<std::uint64_t>(left, sizeof buffer));
    if (got <= 0) break;  // cut short meanwhile, or a read error: the count is what was read
    lines += count_line_ends(buffer, static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  return static_cast<std::int64_t>(lines);
}

void ExecutionLog::close() {
  if (file_ == platform::kNoFile) return;
  platform::close(file_);
  file_ = platform::kNoFile;
}

}  // namespace contatore
