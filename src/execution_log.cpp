#include "execution_log.hpp"

#include <algorithm>

#include "line_count.hpp"

namespace contatore {

TextLine format_run_record(const RunRecord& r) {
  TextLine line;
  line << r.day << "-" << r.month << "-" << r.year << "  " << r.hour << ":" << r.minute << ":"
       << r.second << "\r\n";
  return line;
}

void ExecutionLog::append_run_record() {
  close();
  file_ = platform::open_for_append(kLogName);
  if (file_ == platform::kNoFile) return;  // not writable, or not a regular file: no record
  RunRecord now;
  // A clock that cannot be read (a time past what the calendar or the year field holds) leaves
  // no record rather than a false one.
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
