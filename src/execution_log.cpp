// SPDX-License-Identifier: MIT
#include "execution_log.hpp"

#include "platform.hpp"

namespace contatore {

TextLine format_run_record(const RunRecord& r) {
  TextLine line;
  line << r.day << "-" << r.month << "-" << r.year << "  " << r.hour << ":" << r.minute << ":"
       << r.second << "\r\n";
  return line;
}

ExecutionLog::ExecutionLog() : system_(platform::log_system(kLogName)) {}

void ExecutionLog::append_run_record() {
  close();
  // The outcome kept in appended_ is what count_run_records() later passes on, and it waits only
  // for what this call leaves of busy_'s one second.
  appended_ = append_record(system_, busy_, format_run_record);
}

std::int64_t ExecutionLog::count_run_records() {
  // A file left open by an earlier count would be lost unclosed once file_ is overwritten below.
  close();
  return static_cast<std::int64_t>(count_records(system_, busy_, appended_, &file_));
}

void ExecutionLog::close() {
  if (file_ == kNoFile) return;
  system_.close(file_);
  // Makes a repeated close, such as the destructor's, do nothing.
  file_ = kNoFile;
}

}  // namespace contatore
