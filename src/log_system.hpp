// SPDX-License-Identifier: MIT
// What the append protocol (append_protocol.hpp) asks of the system, one move at a time: open
// the log, lock a byte range of it, look at its size and its last bytes, write at its end, cut
// it, sync it, and the clock and the pause of its waits. Each call moves bytes or a lock and
// reports what happened; none decides what to do next. platform_posix.cpp and
// platform_win32.cpp give the system's own; the schedule tests give a simulated log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "busy_deadline.hpp"

namespace contatore {

using File = std::intptr_t;
inline constexpr File kNoFile = -1;

// One reading of the local clock, as the calendar gives it: day 1-31, month 1-12, the full year.
struct LocalTime {
  int day;
  int month;
  int year;
  int hour;
  int minute;
  int second;
};

class LogSystem {
 public:
  enum class Lock {
    kTaken,
    kBusy,  // another process holds it, or a part of it
    kNone,  // this file system has no locks at all
  };
  enum class Room {
    kReserved,    // the write cannot run out of space halfway
    kUnreserved,  // it may come back short: the file system cannot reserve
    kNone,        // there is no room for it
  };
  struct Opened {
    File file = kNoFile;
    bool readable = false;  // its bytes can be read through it too
    bool created = false;   // made by this open
    // Each write lands whole at the end, whoever else appends at the same moment.
    bool appends_whole = false;
  };
  struct Written {
    std::size_t bytes = 0;  // 0 for a write that failed
    std::uint64_t end = 0;  // where the file ended right after it
  };

  // The log, for appending: created when missing, never truncated, every write at the current
  // end. Both opens take only a regular file (a link to one is followed), never block for long
  // whatever the name turns out to be, and give kNoFile for anything else. A log another program
  // holds busy is tried again until busy's deadline.
  virtual Opened open_for_append(BusyDeadline& busy) = 0;
  // *size: the file's size at the open.
  virtual File open_for_reading(BusyDeadline& busy, std::uint64_t* size) = 0;
  virtual void close(File file) = 0;

  // One try at a lock on [offset, offset + length), never a wait; shared where !exclusive.
  virtual Lock try_lock(File file, std::uint64_t offset, std::uint64_t length, bool exclusive) = 0;
  // The same lock, waited for until it is taken or `milliseconds` have passed.
  virtual Lock wait_for_lock(File file, std::uint64_t offset, std::uint64_t length, bool exclusive,
                             std::uint32_t milliseconds) = 0;
  virtual void unlock(File file, std::uint64_t offset, std::uint64_t length) = 0;
  // What a try at an exclusive lock on the range would give, without taking it: kBusy when
  // another process holds any byte of it, kBusy too when the system cannot tell.
  virtual Lock probe_lock(File file, std::uint64_t offset, std::uint64_t length) = 0;

  virtual std::optional<std::uint64_t> size(File file) = 0;
  // Bytes read from offset on: 0 at the end of the file, -1 on an error.
  virtual std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size,
                                 std::uint64_t offset) = 0;
  // Whether size more bytes at end stay within the file-size limit.
  virtual bool fits(File file, std::uint64_t end, std::size_t size) = 0;
  // Takes the room for size more bytes at end without changing the file's size, so that their
  // write cannot run out of space halfway.
  virtual Room reserve(File file, std::uint64_t end, std::size_t size) = 0;
  // Whether the file takes only appends, so that it cannot be cut.
  virtual bool append_only(File file) = 0;
  // One write of all the bytes at the file's end, as one piece whoever else writes.
  virtual Written write_at_end(File file, const char* data, std::size_t size) = 0;
  // Cuts the file to size bytes.
  virtual bool truncate(File file, std::uint64_t size) = 0;

  // Starts and waits for the write of these bytes to the disk, where the system has such a
  // step (it spares the sync after it some waiting); true where it has none. False for an error
  // it reports, which the system may report to no later call.
  virtual bool write_out(File file, std::uint64_t offset, std::size_t size) = 0;
  // Puts every byte written to the file so far, and its size, on stable storage, whoever wrote
  // it; false when the system says it could not. True for a file that cannot be synced at all.
  virtual bool sync(File file) = 0;
  // Puts the directory's entry of a new log on stable storage, where the system can.
  virtual bool sync_directory() = 0;

  // The line ends among the first size bytes of the file.
  virtual std::uint64_t count_line_ends(File file, std::uint64_t size) = 0;

  // False when the clock cannot be read, or gives a year past what an int holds.
  virtual bool local_time(LocalTime* time) = 0;
  // A monotonic clock in milliseconds, wrapping at 32 bits as BusyDeadline expects.
  virtual std::uint32_t milliseconds_now() = 0;
  virtual void pause(std::uint32_t microseconds) = 0;
  // This process's id: no other process running at the same time has it.
  virtual std::uint32_t process_id() = 0;

  // Holds the signals that can be held, so that none ends the run between a write and its
  // cut-back or with a lock unreleased; released, they are delivered and do what they would
  // have done (POSIX; nothing elsewhere).
  virtual void hold_signals() = 0;
  virtual void release_signals() = 0;

 protected:
  LogSystem() = default;
  LogSystem(const LogSystem&) = default;
  LogSystem& operator=(const LogSystem&) = default;
  ~LogSystem() = default;
};

}  // namespace contatore
