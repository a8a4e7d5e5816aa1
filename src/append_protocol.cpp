// SPDX-License-Identifier: MIT
#include "append_protocol.hpp"

#include <algorithm>

#include "torn_tail.hpp"

namespace contatore {

namespace {

using Lock = LogSystem::Lock;
using Room = LogSystem::Room;

// A count without a record of its own waits for runs to end their syncs by looking again after
// pauses that double up to 16 ms: a sync takes milliseconds, and such a count is rare.
constexpr std::uint32_t kFirstPauseUs = 100;
constexpr std::uint32_t kLongestPauseUs = 16'000;

class Pauses {
 public:
  // Whether to look again, after the pause, before busy's deadline.
  bool wait(LogSystem& system, BusyDeadline& busy) {
    if (!busy.try_again(system.milliseconds_now())) return false;
    system.pause(next_);
    next_ = std::min(next_ * 2, kLongestPauseUs);
    return true;
  }

 private:
  std::uint32_t next_ = kFirstPauseUs;
};

// A free lock is taken at once; a held one is waited for in the system's queue of waiters,
// which hands it on as soon as it is let go, until busy's deadline.
Lock take_append_lock(LogSystem& system, BusyDeadline& busy, File file, bool alone) {
  Lock lock = system.try_lock(file, kAppendLock, 1, alone);
  while (lock == Lock::kBusy) {
    const std::uint32_t left = busy.left(system.milliseconds_now());
    if (left == 0) break;
    lock = system.wait_for_lock(file, kAppendLock, 1, alone, left);
  }
  return lock;
}

bool ends_in_nul(LogSystem& system, File file, std::uint64_t end) {
  unsigned char last = 1;
  return end > 0 && system.read_at(file, &last, 1, end - 1) == 1 && last == 0;
}

// The log's end once the NULs a power cut left there are cut off. A tail that cannot be cut (an
// append-only file) stays, and the record goes after it: the count is the same, since NULs hold
// no line end.
std::uint64_t cut_torn_tail(LogSystem& system, File file, std::uint64_t end) {
  unsigned char tail[kTornTailWindow];
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof tail));
  if (system.read_at(file, tail, want, end - want) != static_cast<std::ptrdiff_t>(want)) {
    return end;
  }
  const std::size_t cut = torn_tail_size({tail, want});
  return cut > 0 && system.truncate(file, end - cut) ? end - cut : end;
}

// Removes the size bytes this run wrote up to end: only while the log still ends there, so that
// no byte another program appended is touched, and synced, so that they do not come back after
// a power cut.
void cut_back(LogSystem& system, File file, std::uint64_t end, std::size_t size) {
  if (system.size(file) == end && system.truncate(file, end - size)) (void)system.sync(file);
}

// The locks of one append. Runs append side by side holding the append lock shared, where the
// system puts each append whole at the end whoever else appends (POSIX's O_APPEND on a local
// file system), and one at a time elsewhere; a run holds it alone to cut the log. The run's byte
// of the sync range is held from before its write until its record is synced or cut back.
class Hold {
 public:
  Hold(LogSystem& system, BusyDeadline& busy, File file, bool alone)
      : system_(system),
        busy_(busy),
        file_(file),
        own_sync_lock_(kSyncLocks + system.process_id()),
        alone_(alone) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    let_go();
    if (announced_) system_.unlock(file_, own_sync_lock_, 1);
    if (taken_) system_.release_signals();
  }

  // False when another holds the lock past the deadline. A file system without locks has
  // none to take: then nothing is ever cut. Signals are held from then on, while the run appends
  // (LogSystem::hold_signals).
  bool take() {
    const Lock lock = take_append_lock(system_, busy_, file_, alone_);
    if (lock == Lock::kBusy) return false;
    // From here to the end of the append, so that no signal ends the run between a write and
    // its cut-back, or with a lock unreleased.
    system_.hold_signals();
    taken_ = true;
    locked_ = lock == Lock::kTaken;
    held_ = locked_;
    if (locked_) {
      // Taken while the append lock is held, so that a count's look, which waits while one is,
      // sees every write that may yet be cut back.
      announced_ = system_.try_lock(file_, own_sync_lock_, 1, true) == Lock::kTaken;
    }
    return true;
  }
  bool locked() const { return locked_; }

  // Whether the lock is held alone now; the wait for it keeps to the run's deadline.
  bool alone() {
    if (!locked_) return false;
    if (held_ && alone_) return true;
    let_go();
    alone_ = true;
    held_ = take_append_lock(system_, busy_, file_, true) == Lock::kTaken;
    return held_;
  }

  void let_go() {
    if (held_) system_.unlock(file_, kAppendLock, 1);
    held_ = false;
  }

 private:
  LogSystem& system_;
  BusyDeadline& busy_;
  File file_;
  std::uint64_t own_sync_lock_;  // the run's byte of the sync range
  bool alone_;
  bool locked_ = false;     // the file system has locks, and the append lock was taken
  bool held_ = false;       // the append lock is held now
  bool announced_ = false;  // the run's byte of the sync range is held
  bool taken_ = false;      // the lock was taken, or there are none: signals are held
};

Appended append_open(LogSystem& system, BusyDeadline& busy, const LogSystem::Opened& log,
                     TextLine (*format)(const LocalTime&)) {
  const File file = log.file;
  LocalTime now;
  // A clock that cannot be read leaves no record rather than a false one.
  if (!system.local_time(&now)) return {};
  const TextLine line = format(now);
  // Room for the record at the end as it is before the lock, so that a file system with none
  // left gets no byte of it; taken outside the lock, since it may wait for the file system's
  // commit. A record that lands past it and comes back short is cut back.
  std::optional<std::uint64_t> end = system.size(file);
  if (!end) return {};
  const std::uint64_t reserved_at = *end;
  const Room room = system.reserve(file, reserved_at, line.size());
  if (room == Room::kNone) return {};

  // Side by side needs the lock shared, which needs read access (POSIX).
  Hold hold(system, busy, file, !(log.appends_whole && log.readable));
  if (!hold.take()) return {};
  end = system.size(file);
  if (!end) return {};
  // A log this run may only write cannot be looked at.
  if (hold.locked() && log.readable && ends_in_nul(system, file, *end)) {
    if (!hold.alone()) return {};
    end = system.size(file);
    if (!end) return {};
    end = cut_torn_tail(system, file, *end);
  }
  if (!system.fits(file, *end, line.size())) return {};
  // A write that comes back short is cut back, under the lock held alone. Where it cannot be, its
  // room is reserved where it goes (the room taken before the lock, where the end has not moved
  // since): an append-only file gets no record without it, and on a file system without locks,
  // where nothing is cut, the write is made all the same.
  const bool reserved = room == Room::kReserved && *end == reserved_at;
  if (!reserved && (!hold.locked() || system.append_only(file)) &&
      system.reserve(file, *end, line.size()) != Room::kReserved && hold.locked()) {
    return {};
  }

  const LogSystem::Written written = system.write_at_end(file, line.data(), line.size());
  if (written.bytes < line.size()) {
    // The rest is never written later: it could land after another run's record.
    if (written.bytes > 0 && hold.alone()) cut_back(system, file, written.end, written.bytes);
    return {};
  }
  // The sync is made outside the lock, so that the syncs of runs at the same moment share the
  // file system's commits. The write-out takes every byte up to the record's end, not the
  // record's alone: on a file system that may keep a new size before the bytes, a record that
  // reached the disk ahead of an earlier run's would leave that one's NULs inside the log, where
  // no later run may cut them. Its error may be the only report of the failed write: the sync
  // after it can succeed all the same. A new log's name is on stable storage only once its
  // directory is, and every run syncs it: the run that made the log may not have yet. A
  // directory with nothing new to sync costs the call alone.
  hold.let_go();
  const bool stored =
      system.write_out(file, 0, written.end) && system.sync(file) && system.sync_directory();
  if (!stored) {
    // Other runs may have appended since; the cut waits for the lock, until the run's deadline.
    if (hold.alone()) cut_back(system, file, written.end, line.size());
    return {Appended::Outcome::kSyncFailed, 0};
  }
  return {Appended::Outcome::kStored, written.end};
}

}  // namespace

Appended append_record(LogSystem& system, BusyDeadline& busy,
                       TextLine (*format)(const LocalTime& now)) {
  const LogSystem::Opened log = system.open_for_append(busy);
  if (log.file == kNoFile) return {};  // not writable, or not a regular file: no record
  const Appended appended = append_open(system, busy, log, format);
  system.close(log.file);
  return appended;
}

std::uint64_t count_records(LogSystem& system, BusyDeadline& busy, const Appended& appended,
                            File* file) {
  *file = kNoFile;
  if (appended.outcome == Appended::Outcome::kSyncFailed) return 0;
  std::uint64_t opened_size = 0;
  *file = system.open_for_reading(busy, &opened_size);
  if (*file == kNoFile) return 0;  // missing, unreadable or not a regular file
  if (appended.outcome == Appended::Outcome::kStored) {
    // The run's sync put its record on stable storage with every byte before it; records after
    // it may still wait for their own runs' syncs.
    return system.count_line_ends(*file, std::min(opened_size, appended.end));
  }
  // With no record of its own, the run counts the log as it is while no byte of the sync range
  // is held, every record written before then being synced or cut back; under the append lock
  // held shared, so that no cut lowers the end meanwhile, and the records appended after the look
  // lie past the size it took.
  Pauses pauses;
  Lock lock;
  std::optional<std::uint64_t> size;
  for (;;) {
    lock = take_append_lock(system, busy, *file, false);
    if (lock == Lock::kBusy) return 0;
    size = system.size(*file);
    if (lock == Lock::kNone ||
        system.probe_lock(*file, kSyncLocks, kSyncLockRange) != Lock::kBusy) {
      break;
    }
    system.unlock(*file, kAppendLock, 1);
    if (!pauses.wait(system, busy)) return 0;
  }
  // Only what is on stable storage counts: a log that cannot be synced counts nothing.
  const std::uint64_t count = size && system.sync(*file) ? system.count_line_ends(*file, *size) : 0;
  if (lock == Lock::kTaken) system.unlock(*file, kAppendLock, 1);
  return count;
}

}  // namespace contatore
