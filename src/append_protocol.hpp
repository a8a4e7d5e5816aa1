// SPDX-License-Identifier: MIT
// How runs append their records to one log and count it, with other runs at the same moment,
// other programs, failing syncs and power cuts; over the moves of a LogSystem, so that the
// schedule tests try this very code.
//
// The rules it keeps, whatever fails and wherever a crash comes:
// - A count a run prints never exceeds the complete lines the log keeps after a later crash,
//   and a run that prints a count with a record of its own has that record on stable storage.
// - Runs write, and cut the log, only under the append lock. A cut removes only what the run
//   itself wrote, or NULs a crash left at the end (torn_tail.hpp). A run that cannot take the
//   lock before its deadline appends nothing. On a file system with no locks at all, runs append
//   and nothing is ever cut.
// - A run whose sync fails counts nothing, and no run counts a record that is later cut back.
// - Every wait of a run keeps to one deadline (BusyDeadline), about a second in all.
//
// What no protocol can keep: the system reports a failed write-back once for each open of the
// file that was open when it failed, and then takes the record's pages for written. A run that
// opens the log after such a failure, and appends behind the failed record before its writer
// could cut it back, syncs without an error and counts that record, which a crash may then take.
#pragma once

#include <cstdint>

#include "busy_deadline.hpp"
#include "log_system.hpp"
#include "text_line.hpp"

namespace contatore {

// The byte ranges the runs lock, far past any end a log reaches: no read or write of the log
// ever touches them, so a lock the system enforces on reads and writes (Windows, some file
// servers) never refuses a count's read, and other programs that read the log never meet it.
// Runs append holding the append lock alone. A run holds the byte of its process id in the sync
// range from its write until its sync has either succeeded or been cut back, so that a count with
// no record of its own can tell that no cut-back may be under way.
inline constexpr std::uint64_t kAppendLock = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kSyncLocks = kAppendLock + (std::uint64_t{1} << 32);
inline constexpr std::uint64_t kSyncLockRange = std::uint64_t{1} << 32;

struct Appended {
  enum class Outcome {
    kNoRecord,    // nothing was written: the log could not be opened, locked or grown
    kStored,      // the record is on stable storage, ending at `end`
    kSyncFailed,  // it was written but could not be synced, and is cut back where it can be
  };
  Outcome outcome = Outcome::kNoRecord;
  std::uint64_t end = 0;
};

// Opens the log, appends one record made from the local clock, whole or not at all, syncs it and
// closes the log.
Appended append_record(LogSystem& system, BusyDeadline& busy,
                       TextLine (*format)(const LocalTime& now));

// Opens the log for reading into *file (left open) and counts its complete lines: up to the end
// of the run's own record; or, with none, all of them once no cut-back can be under way and the
// log is synced; nothing after a failed sync, nor when the append lock stays held past the wait.
std::uint64_t count_records(LogSystem& system, BusyDeadline& busy, const Appended& appended,
                            File* file);

}  // namespace contatore
