// SPDX-License-Identifier: MIT
// The execution log: one line per run in "registro.txt", in the current working directory.
#pragma once

#include <cstdint>

#include "append_protocol.hpp"
#include "busy_deadline.hpp"
#include "log_system.hpp"
#include "text_line.hpp"

namespace contatore {

inline constexpr char kLogName[] = "registro.txt";

// A run's record is one reading of the local clock, field for field.
using RunRecord = LocalTime;

// The record's line: day-month-year, two spaces, hour:minute:second, CR LF; numbers unpadded.
TextLine format_run_record(const RunRecord& record);

// Owns the log's one file, closed between uses. Failures are silent by design: a record that
// cannot be written is not written, and a log that cannot be trusted counts nothing
// (append_protocol.hpp).
class ExecutionLog {
 public:
  // The log "registro.txt" of the working directory, through the system's own calls.
  ExecutionLog();
  // The log that `system` gives, for the schedule tests.
  explicit ExecutionLog(LogSystem& system) : system_(system) {}
  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;
  ~ExecutionLog() { close(); }

  // Appends this run's record in one write at the end of the log, creating it if missing.
  void append_run_record();

  // Opens the log for reading and counts its complete lines that are on stable storage: up to
  // the end of the record appended last, or all of them once synced when none was; nothing
  // when the run's record could not be synced. The file stays open until close().
  std::int64_t count_run_records();

  void close();

 private:
  LogSystem& system_;
  File file_ = kNoFile;
  BusyDeadline busy_;  // every wait of the run keeps to the same deadline
  Appended appended_;
};

}  // namespace contatore
