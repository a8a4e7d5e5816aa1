// SPDX-License-Identifier: MIT
#include "run_sequence.hpp"

#include "execution_log.hpp"
#include "key_pause.hpp"
#include "platform.hpp"

namespace contatore {

TextLine format_run_report(std::int64_t count) {
  TextLine line;
  line << "Il programma e' stato eseguito " << count << " volte" << platform::kTextLineEnd;
  return line;
}

void report_run_count(std::int64_t count) {
  const TextLine line = format_run_report(count);
  platform::write_standard_output(line.data(), line.size());
}

int run_once() {
  platform::set_run_signals();
  // Then the console, so that a key typed while the run logs and counts is kept for the pause,
  // unechoed.
  const QuietConsole console;
  ExecutionLog log;
  log.append_run_record();
  // The count leaves the log open for reading, and it stays open through the report: the run's
  // steps are count, report, close, and the pause comes only after the close.
  const std::int64_t count = log.count_run_records();
  report_run_count(count);
  log.close();
  wait_for_key();
  return 0;
}

}  // namespace contatore
