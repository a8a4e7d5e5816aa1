// SPDX-License-Identifier: MIT
#include "execution_log.hpp"

#include <algorithm>

#include "log_count.hpp"

namespace contatore {

TextLine format_run_record(const RunRecord& r) {
  TextLine line;
  line << r.day << "-" << r.month << "-" << r.year << "  " << r.hour << ":" << r.minute << ":"
       << r.second << "\r\n";
  return line;
}

void ExecutionLog::append_run_record() {
  close();
  stored_end_.reset();
  const platform::AppendFile log = platform::open_for_append(kLogName, busy_);
  file_ = log.file;
  if (file_ == platform::kNoFile) return;  // not writable, or not a regular file: no record
  RunRecord now;
  // A clock that cannot be read (a time past what the calendar or the year field holds) leaves
  // no record rather than a false one.
  if (platform::read_local_clock(&now)) {
    const TextLine line = format_run_record(now);
    stored_end_ = platform::append(log, line.data(), line.size());
  }
  close();
}

std::int64_t ExecutionLog::count_run_records() {
  close();
  std::uint64_t size = 0;
  file_ = platform::open_for_reading(kLogName, &size, busy_);
  if (file_ == platform::kNoFile) return 0;  // missing, unreadable or not a regular file
  // Only records on stable storage count, so that no power cut takes back a count once it is
  // reported. This run's sync put its record there with every byte before it; records after
  // it may still wait for their own runs' syncs. A run that stored no record syncs the log
  // itself, and counts nothing of a log that cannot be synced.
  if (stored_end_) {
    size = std::min(size, *stored_end_);
  } else if (!platform::sync(file_)) {
    return 0;
  }
  return static_cast<std::int64_t>(count_file_line_ends(file_, size));
}

void ExecutionLog::close() {
  if (file_ == platform::kNoFile) return;
  platform::close(file_);
  file_ = platform::kNoFile;
}

}  // namespace contatore
