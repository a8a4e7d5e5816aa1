// SPDX-License-Identifier: MIT
// The execution log: one line per run in "registro.txt", in the current working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform.hpp"
#include "text_line.hpp"

namespace contatore {

inline constexpr char kLogName[] = "registro.txt";

// A run's record is one reading of the local clock, field for field.
using RunRecord = platform::LocalTime;

// The record's line: day-month-year, two spaces, hour:minute:second, CR LF; numbers unpadded.
TextLine format_run_record(const RunRecord& record);

// Owns the log's one file, closed between uses. Failures are silent by design: a record that
// cannot be written is not written, and a log that cannot be read counts as what was read of it.
class ExecutionLog {
 public:
  ExecutionLog() = default;
  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;
  ~ExecutionLog() { close(); }

  // Appends this run's record in one write at the end of the log, creating it if missing.
  void append_run_record();

  // Opens the log for reading and counts its complete lines that are on stable storage: up to
  // the end of the record appended last, or all of them once synced when none was. The file
  // stays open until close().
  std::int64_t count_run_records();

  void close();

 private:
  platform::File file_ = platform::kNoFile;
  BusyDeadline busy_;  // both opens of the run wait for a busy log until the same deadline
  std::optional<std::uint64_t> stored_end_;  // the log's size right after this run's record
};

}  // namespace contatore
