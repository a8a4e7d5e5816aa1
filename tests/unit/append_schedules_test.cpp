// SPDX-License-Identifier: MIT
// The append protocol itself, run by several runs at once over a simulated log, in every order
// of their moves: each run is a thread of the real append_record and count_records, and each
// move of the log is a step that a scheduler lets one run take at a time. From every state it
// reaches, a power cut is tried too, followed by one more run.
//
// The simulated log keeps what reads see (the page cache) apart from what a power cut keeps (the
// disk): a sync puts the written bytes and the size on the disk; sync_file_range puts only the
// bytes there. A write-back that fails loses its bytes, and its error reaches each open of the
// file once, as Linux reports it. A cut keeps the disk's size until a sync; a file system without
// a journal may keep the new size without the bytes, which then read as NULs.
//
// Every order is tried for two runs; for three, those with at most two preemptions (a switch
// away from a run that could go on). States reached before are not explored again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "append_protocol.hpp"
#include "execution_log.hpp"
#include "log_system.hpp"
#include "oracles.hpp"

namespace contatore {
namespace {

// Who wrote a byte: a run's index, or one of these.
constexpr int kBefore = -1;   // the log held it before the runs
constexpr int kCrash = -2;    // a NUL that a power cut left
constexpr int kForeign = -3;  // another program appended it
constexpr int kHolder = -4;   // another program, which holds the append lock throughout
constexpr int kLost = -5;     // a byte whose write-back failed, as the disk has it: a NUL

struct Byte {
  char c;
  int owner;
  bool operator==(const Byte&) const = default;
};
using Bytes = std::vector<Byte>;

Bytes bytes_of(const std::string& text, int owner) {
  Bytes bytes;
  for (char c : text) bytes.push_back({c, owner});
  return bytes;
}

std::size_t line_ends(const Bytes& bytes, std::size_t size) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(size, bytes.size()); ++i) n += bytes[i].c == '\n' ? 1 : 0;
  return n;
}

struct Held {
  int owner;
  std::uint64_t offset, length;
  bool exclusive;
};

// The simulated log and the locks on it.
struct Log {
  bool exists = false;
  bool name_on_disk = false;  // its directory entry survives a power cut
  Bytes cache;
  std::vector<bool> dirty;  // written since it last went to the disk
  std::vector<bool> lost;   // its write-back failed: the disk never gets it
  Bytes disk;               // the disk's bytes by offset, past its size too
  std::size_t disk_size = 0;
  unsigned errors = 0;  // write-back errors so far
  std::vector<Held> locks;
  unsigned lock_changes = 0;
  unsigned foreign_writes = 0;
  std::uint64_t now_us = 5'000'000;  // the monotonic clock

  void write(std::size_t at, const Bytes& bytes) {
    if (cache.size() < at + bytes.size()) {
      cache.resize(at + bytes.size(), {'\0', kCrash});
      dirty.resize(cache.size(), true);
      lost.resize(cache.size(), false);
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      cache[at + i] = bytes[i];
      dirty[at + i] = true;
      lost[at + i] = false;
    }
  }
  // The dirty bytes in [from, to) go to the disk, or are lost.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a range, from and to
  void write_back(std::size_t from, std::size_t to, bool fails) {
    to = std::min(to, cache.size());
    for (std::size_t i = from; i < to; ++i) {
      if (!dirty[i]) continue;
      dirty[i] = false;
      if (fails) {
        lost[i] = true;
        continue;
      }
      if (disk.size() <= i) disk.resize(i + 1, {'\0', kCrash});
      disk[i] = cache[i];
    }
  }
};

// Steps are where the scheduler may switch runs; the moves between two steps that look at
// nothing another run changes (the clock, the close, the reservation) go with the step before.
enum class StepKind { kNone, kPlain, kSync, kWrite, kWait, kPoll };

// What a move returned, so that a run can be brought back to where it was by running its code
// again with the same answers.
struct Answer {
  std::uint64_t a = 0, b = 0;
  std::string bytes;
};

// One run, or the other program that appends.
struct Actor {
  std::vector<Answer> answers;
  StepKind next = StepKind::kNone;  // the step it waits at
  unsigned wait_version = 0;        // the locks as they were when it began to wait
  bool done = false;
  bool foreign = false;
  // What the rules look at.
  bool printed = false;
  std::int64_t count = 0;
  Appended appended;
  std::string record;
  bool saw_sync_error = false;
  bool waited = false;
  std::uint64_t first_wait_us = 0;
  std::vector<std::size_t> counted;      // offsets of the line ends its count took
  std::map<File, unsigned> errors_seen;  // each open file's count of errors it was told
  unsigned foreign_seen = 0;  // the other program's writes when the run last took the size
  File next_file = 3;
};

struct World {
  Log log;
  std::vector<Actor> actors;
  bool fault_used = false;
  int last = -1;
  int preemptions = 0;
};

struct Config {
  const char* name;
  int runs = 2;
  int preemptions = -1;      // bound on them; -1 for none
  std::string initial = {};  // the log before the runs; none at all when `missing`
  bool missing = false;
  std::size_t initial_nuls = 0;      // NULs a power cut left at its end
  bool appends_whole = true;         // false: each append lands at the end it finds first
  bool locks = true;                 // false: a file system without locks
  bool faults = true;                // one failed write-back or short write somewhere
  bool foreign_writer = false;       // another program appends "ab" at some moment
  bool lock_held = false;            // another program holds the append lock throughout
  bool first_run_read_only = false;  // run 0 cannot open the log for appending
  friend std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.name; }
};

struct Stopped {};  // a run has reached its next step

std::vector<std::string> g_violations;
// Cuts that took what another program appended in the moment between the run's look at the end
// and its cut: a program that does not take the lock cannot be kept out of it.
std::size_t g_foreign_races = 0;

void violation(const std::string& what) {
  g_violations.push_back(what);
}

// One actor's moves on the world: its code runs from its start each time, given back the
// answers of the moves it has made, makes one new step (as `variant` says) and the moves up to
// its next, and stops there. Alone, it runs through without steps.
class SimSystem final : public LogSystem {
 public:
  // `stepped`: the run stops at its first step, as it waits there before the schedule begins.
  SimSystem(World& world, int actor, const Config& config, bool alone, int variant, bool stepped)
      : world_(world),
        actor_(actor),
        config_(config),
        alone_(alone),
        variant_(variant),
        stepped_(stepped) {}

  Opened open_for_append(BusyDeadline&) override {
    const Answer a = move(StepKind::kPlain, [&](int) {
      if (config_.first_run_read_only && actor_ == 0 && !alone_) return Answer{};
      Answer r;
      if (!log().exists) {
        log().exists = true;
        log().name_on_disk = false;
        r.b = 1;
      }
      r.a = static_cast<std::uint64_t>(me().next_file++);
      me().errors_seen[static_cast<File>(r.a)] = log().errors;
      return r;
    });
    if (a.a == 0) return {};
    return {static_cast<File>(a.a), true, a.b != 0, config_.appends_whole};
  }

  File open_for_reading(BusyDeadline&, std::uint64_t* size) override {
    const Answer a = move(StepKind::kPlain, [&](int) {
      if (!log().exists) return Answer{};
      Answer r;
      r.a = static_cast<std::uint64_t>(me().next_file++);
      r.b = log().cache.size();
      me().errors_seen[static_cast<File>(r.a)] = log().errors;
      return r;
    });
    *size = a.b;
    return a.a == 0 ? kNoFile : static_cast<File>(a.a);
  }

  void close(File file) override {
    move(StepKind::kNone, [&](int) {
      // A process's locks go with the close of any of its files; the protocol lets them go
      // before.
      std::erase_if(log().locks, [&](const Held& h) { return h.owner == actor_; });
      me().errors_seen.erase(file);
      return Answer{};
    });
  }

  Lock try_lock(File, std::uint64_t offset, std::uint64_t length, bool exclusive) override {
    return lock_answer(
        move(StepKind::kPlain, [&](int) { return take(offset, length, exclusive); }));
  }

  Lock wait_for_lock(File, std::uint64_t offset, std::uint64_t length, bool exclusive,
                     std::uint32_t milliseconds) override {
    const std::uint64_t deadline = clock_us() + std::uint64_t{milliseconds} * 1000;
    begin_wait(std::uint64_t{milliseconds} * 1000);
    return lock_answer(move(StepKind::kWait, [&](int variant) {
      if (variant == 1) {
        // Whoever holds it was stopped until the wait ran out.
        log().now_us = std::max(log().now_us, deadline);
        Answer r;
        r.a = static_cast<std::uint64_t>(Lock::kBusy);
        return r;
      }
      return take(offset, length, exclusive);
    }));
  }

  void unlock(File, std::uint64_t offset, std::uint64_t length) override {
    move(StepKind::kPlain, [&](int) {
      std::erase_if(log().locks, [&](const Held& h) {
        return h.owner == actor_ && h.offset == offset && h.length == length;
      });
      ++log().lock_changes;
      return Answer{};
    });
  }

  Lock probe_lock(File, std::uint64_t offset, std::uint64_t length) override {
    return lock_answer(move(StepKind::kPlain, [&](int) {
      Answer r;
      r.a = static_cast<std::uint64_t>(!config_.locks                    ? Lock::kNone
                                       : conflicts(offset, length, true) ? Lock::kBusy
                                                                         : Lock::kTaken);
      return r;
    }));
  }

  std::optional<std::uint64_t> size(File) override {
    return move(StepKind::kPlain,
                [&](int) {
                  me().foreign_seen = log().foreign_writes;
                  Answer r;
                  r.a = log().cache.size();
                  return r;
                })
        .a;
  }

  std::ptrdiff_t read_at(File, unsigned char* buffer, std::size_t size,
                         std::uint64_t offset) override {
    const Answer a = move(StepKind::kPlain, [&](int) {
      Answer r;
      for (std::size_t n = 0; n < size && offset + n < log().cache.size(); ++n) {
        r.bytes.push_back(log().cache[offset + n].c);
      }
      return r;
    });
    std::copy(a.bytes.begin(), a.bytes.end(), buffer);
    return static_cast<std::ptrdiff_t>(a.bytes.size());
  }

  bool fits(File, std::uint64_t, std::size_t) override { return true; }
  Room reserve(File, std::uint64_t, std::size_t) override { return Room::kReserved; }
  bool append_only(File) override { return false; }

  Written write_at_end(File, const char* data, std::size_t size) override {
    const std::string text(data, size);
    std::uint64_t at = 0;
    if (!config_.appends_whole) {
      // The end is found first, and written at after another step.
      at = move(StepKind::kPlain, [&](int) {
             Answer r;
             r.a = log().cache.size();
             return r;
           }).a;
    }
    const Answer a = move(StepKind::kWrite, [&](int variant) {
      me().record = text;
      if (config_.locks && !holds_append_lock(!config_.appends_whole)) {
        violation("run " + std::to_string(actor_) + " wrote without the append lock");
      }
      const std::size_t where = config_.appends_whole ? log().cache.size() : at;
      // The fault: the disk is full after half of the record.
      const std::size_t written = variant == 1 ? size / 2 : size;
      log().write(where, bytes_of(text.substr(0, written), actor_));
      Answer r;
      r.a = written;
      r.b = where + written;
      return r;
    });
    return {static_cast<std::size_t>(a.a), a.b};
  }

  bool truncate(File, std::uint64_t size) override {
    return move(StepKind::kPlain, [&](int) {
             const std::string who = "run " + std::to_string(actor_);
             if (!config_.locks) violation(who + " cut a log without locks");
             if (!holds_append_lock(true)) violation(who + " cut without the append lock alone");
             for (std::size_t i = size; i < log().cache.size(); ++i) {
               const int owner = log().cache[i].owner;
               if (owner != actor_ && owner != kCrash && owner != kLost) {
                 if (owner == kForeign && log().foreign_writes != me().foreign_seen) {
                   ++g_foreign_races;
                 } else {
                   violation(who + " cut a byte of " + std::to_string(owner));
                 }
                 break;
               }
             }
             log().cache.resize(size);
             log().dirty.resize(size);
             log().lost.resize(size);
             Answer r;
             r.a = 1;
             return r;
           }).a != 0;
  }

  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): LogSystem's
  bool write_out(File file, std::uint64_t offset, std::size_t size) override {
    return move(StepKind::kSync, [&](int variant) {
             log().write_back(offset, offset + size, variant == 1);
             if (variant == 1) ++log().errors;
             Answer r;
             r.a = report_error(file) ? 0 : 1;
             return r;
           }).a != 0;
  }

  bool sync(File file) override {
    return move(StepKind::kSync, [&](int variant) {
             log().write_back(0, log().cache.size(), variant == 1);
             if (variant == 1) {
               ++log().errors;
             } else {
               // The size goes with it, and the disk's blocks past it are freed.
               log().disk_size = log().cache.size();
               log().disk.resize(log().cache.size(), {'\0', kCrash});
             }
             Answer r;
             r.a = report_error(file) ? 0 : 1;
             return r;
           }).a != 0;
  }

  bool sync_directory() override {
    move(StepKind::kPlain, [&](int) {
      log().name_on_disk = log().exists;
      return Answer{};
    });
    return true;
  }

  std::uint64_t count_line_ends(File, std::uint64_t size) override {
    return move(StepKind::kPlain,
                [&](int) {
                  me().counted.clear();
                  for (std::size_t i = 0; i < std::min<std::uint64_t>(size, log().cache.size());
                       ++i) {
                    if (log().cache[i].c == '\n') me().counted.push_back(i);
                  }
                  Answer r;
                  r.a = me().counted.size();
                  return r;
                })
        .a;
  }

  bool local_time(LocalTime* time) override {
    // A time of each run's own, so that each record tells its run.
    *time = {1, 1, 2026, 0, actor_ / 60, actor_ % 60};
    return true;
  }

  std::uint32_t milliseconds_now() override {
    return static_cast<std::uint32_t>(move(StepKind::kNone, [&](int) {
                                        Answer r;
                                        r.a = log().now_us / 1000;
                                        return r;
                                      }).a);
  }

  void pause(std::uint32_t microseconds) override {
    begin_wait(microseconds);
    // The look is made again once no run holds a byte of the sync range, or once the deadline
    // has passed: looks that find it held change nothing but the time.
    move(StepKind::kPoll, [&](int variant) {
      if (variant == 1) {
        log().now_us = std::max(
            log().now_us, me().first_wait_us + std::uint64_t{BusyDeadline::kMilliseconds} * 1000);
      } else {
        log().now_us += microseconds;
      }
      return Answer{};
    });
  }

  std::uint32_t process_id() override { return static_cast<std::uint32_t>(actor_ + 1); }
  void hold_signals() override {}
  void release_signals() override {}

  // The report, as a step of its own: a power cut may come before it or after.
  void report(std::int64_t count, const Appended& appended) {
    move(StepKind::kPlain, [&](int) {
      me().printed = true;
      me().count = count;
      me().appended = appended;
      return Answer{};
    });
  }

  void foreign_append() {
    move(StepKind::kPlain, [&](int) {
      log().write(log().cache.size(), bytes_of("ab", kForeign));
      ++log().foreign_writes;
      return Answer{};
    });
  }

 private:
  Log& log() { return world_.log; }
  Actor& me() { return world_.actors[static_cast<std::size_t>(actor_)]; }

  // A move: answered from before where the run has been; else made, when it is the one new
  // step or a move that is no step; else the run stops there.
  template <typename Make>
  Answer move(StepKind kind, Make make) {
    if (std::uncaught_exceptions() > 0) return {};  // the run is stopping: nothing is done
    Actor& actor = me();
    if (replayed_ < actor.answers.size()) return actor.answers[replayed_++];
    int variant = 0;
    if (kind != StepKind::kNone && !alone_) {
      if (stepped_) {
        actor.next = kind;
        actor.wait_version = log().lock_changes;
        throw Stopped{};
      }
      stepped_ = true;
      variant = variant_;
    }
    Answer answer = make(variant);
    actor.answers.push_back(answer);
    ++replayed_;
    return answer;
  }

  std::uint64_t clock_us() {
    return move(StepKind::kNone,
                [&](int) {
                  Answer r;
                  r.a = log().now_us;
                  return r;
                })
        .a;
  }

  // (g): every wait of a run ends by one deadline, a second after its first, give or take the
  // last pause.
  void begin_wait(std::uint64_t wait_us) {
    move(StepKind::kNone, [&](int) {
      Actor& a = me();
      if (!a.waited) a.first_wait_us = log().now_us;
      a.waited = true;
      constexpr std::uint64_t kLongestUs = (std::uint64_t{BusyDeadline::kMilliseconds} + 16) * 1000;
      if (log().now_us + wait_us > a.first_wait_us + kLongestUs) {
        violation("run " + std::to_string(actor_) + " waits " + std::to_string(wait_us / 1000) +
                  " ms more, " + std::to_string((log().now_us - a.first_wait_us) / 1000) +
                  " ms after its first wait");
      }
      return Answer{};
    });
  }

  Answer take(std::uint64_t offset, std::uint64_t length, bool exclusive) {
    Answer r;
    if (!config_.locks) {
      r.a = static_cast<std::uint64_t>(Lock::kNone);
    } else if (conflicts(offset, length, exclusive)) {
      r.a = static_cast<std::uint64_t>(Lock::kBusy);
    } else {
      std::erase_if(log().locks, [&](const Held& h) {
        return h.owner == actor_ && h.offset == offset && h.length == length;
      });
      log().locks.push_back({actor_, offset, length, exclusive});
      ++log().lock_changes;
      r.a = static_cast<std::uint64_t>(Lock::kTaken);
    }
    return r;
  }
  static Lock lock_answer(const Answer& a) { return static_cast<Lock>(a.a); }

  bool conflicts(std::uint64_t offset, std::uint64_t length, bool exclusive) {
    for (const Held& h : log().locks) {
      if (h.owner == actor_) continue;
      const bool overlap = h.offset < offset + length && offset < h.offset + h.length;
      if (overlap && (exclusive || h.exclusive)) return true;
    }
    return false;
  }

  bool holds_append_lock(bool alone) {
    for (const Held& h : log().locks) {
      if (h.owner == actor_ && h.offset == kAppendLock && (h.exclusive || !alone)) return true;
    }
    return false;
  }

  // An error any write-back met since this file last heard of one.
  bool report_error(File file) {
    unsigned& seen = me().errors_seen[file];
    const bool told = seen < log().errors;
    seen = log().errors;
    if (told) me().saw_sync_error = true;
    return told;
  }

  World& world_;
  int actor_;
  const Config& config_;
  bool alone_;
  int variant_;
  std::size_t replayed_ = 0;
  bool stepped_;
};

// Runs an actor's code from its start, as a run of the program does: it ends at its next step,
// or for good.
void run_actor(World& world, int actor, const Config& config, bool alone, int variant,
               bool stepped) {
  SimSystem system(world, actor, config, alone, variant, stepped);
  try {
    if (world.actors[static_cast<std::size_t>(actor)].foreign) {
      system.foreign_append();
    } else {
      BusyDeadline busy;
      const Appended appended = append_record(system, busy, format_run_record);
      File file = kNoFile;
      const std::uint64_t count = count_records(system, busy, appended, &file);
      system.report(static_cast<std::int64_t>(count), appended);
      if (file != kNoFile) system.close(file);
    }
    world.actors[static_cast<std::size_t>(actor)].done = true;
  } catch (const Stopped&) {
  }
}
// Which steps the actors may take now: each waiting actor's, with its fault where one is left;
// a wait may run out whenever, as if whoever holds the lock were stopped, and goes on only once
// a lock has changed. Past the bound, no switch away from an actor that could go on.
struct Choice {
  int actor;
  int variant;  // 0: as usual; 1: the fault, or the wait running out
};

std::vector<Choice> choices(const World& w, const Config& c) {
  std::vector<Choice> all;
  const bool last_can_go = w.last >= 0 && !w.actors[static_cast<std::size_t>(w.last)].done &&
                           w.actors[static_cast<std::size_t>(w.last)].next != StepKind::kWait &&
                           w.actors[static_cast<std::size_t>(w.last)].next != StepKind::kPoll;
  for (std::size_t i = 0; i < w.actors.size(); ++i) {
    const Actor& a = w.actors[i];
    if (a.done) continue;
    const int actor = static_cast<int>(i);
    if (last_can_go && actor != w.last && c.preemptions >= 0 && w.preemptions >= c.preemptions) {
      continue;
    }
    if (a.next == StepKind::kWait) {
      if (a.wait_version != w.log.lock_changes) all.push_back({actor, 0});
      all.push_back({actor, 1});
      continue;
    }
    if (a.next == StepKind::kPoll) {
      const bool held = std::any_of(w.log.locks.begin(), w.log.locks.end(), [&](const Held& h) {
        return h.owner != actor && h.offset >= kSyncLocks && h.offset < kSyncLocks + kSyncLockRange;
      });
      if (!held) all.push_back({actor, 0});
      all.push_back({actor, 1});
      continue;
    }
    all.push_back({actor, 0});
    if ((a.next == StepKind::kSync || a.next == StepKind::kWrite) && c.faults && !w.fault_used) {
      all.push_back({actor, 1});
    }
  }
  return all;
}

World after(const World& w, const Config& c, Choice choice) {
  World next = w;
  Actor& a = next.actors[static_cast<std::size_t>(choice.actor)];
  const bool last_can_go = w.last >= 0 && !w.actors[static_cast<std::size_t>(w.last)].done &&
                           w.actors[static_cast<std::size_t>(w.last)].next != StepKind::kWait &&
                           w.actors[static_cast<std::size_t>(w.last)].next != StepKind::kPoll;
  if (last_can_go && choice.actor != w.last) ++next.preemptions;
  if (choice.variant == 1 && (a.next == StepKind::kSync || a.next == StepKind::kWrite)) {
    next.fault_used = true;
  }
  next.last = choice.actor;
  run_actor(next, choice.actor, c, false, choice.variant, false);
  return next;
}

std::string state_of(const World& w, const Config& c) {
  std::ostringstream s;
  const Log& log = w.log;
  s << log.exists << log.name_on_disk << '|';
  for (std::size_t i = 0; i < log.cache.size(); ++i) {
    s << log.cache[i].c << log.cache[i].owner << log.dirty[i] << log.lost[i];
  }
  s << '|';
  for (const Byte& b : log.disk) s << b.c << b.owner;
  s << '|' << log.disk_size << '|' << log.errors << '|' << log.now_us << '|' << w.fault_used;
  if (c.preemptions >= 0) s << '|' << w.preemptions << '|' << w.last;
  s << '|';
  for (const Held& h : log.locks) s << h.owner << ',' << h.offset << ',' << h.exclusive << ';';
  for (const Actor& a : w.actors) {
    s << '|' << a.done << static_cast<int>(a.next) << (a.wait_version == log.lock_changes)
      << a.printed << a.count << a.saw_sync_error << a.counted.size() << ',' << a.first_wait_us
      << ':';
    for (const Answer& answer : a.answers) s << answer.a << ',' << answer.b << ',' << answer.bytes;
  }
  return s.str();
}

std::string describe(const std::vector<Choice>& path) {
  std::ostringstream s;
  for (const Choice& c : path) s << c.actor << (c.variant != 0 ? "!" : "") << ' ';
  return s.str();
}

struct Outcome {
  std::size_t schedules = 0;
  std::size_t states = 0;
  std::size_t crashes = 0;
  std::size_t known_limit = 0;  // counts a lost write-back took back, which no protocol can keep
  std::string known_limit_example;
  std::size_t lost_bytes_kept = 0;  // NULs of a lost write-back inside the log, for good
  std::size_t foreign_races = 0;
  std::string lost_bytes_example;
  std::vector<std::string> violations;
};

// The rules, against a state a power cut may leave: the log as the disk has it.
struct CrashState {
  bool exists;
  Bytes bytes;
};

std::vector<CrashState> crash_states(const Log& log) {
  std::vector<CrashState> states;
  const bool exists = log.exists && log.name_on_disk;
  // With a journal: the size and the bytes as the last sync left them.
  Bytes kept(log.disk.begin(), log.disk.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(log.disk.size(), log.disk_size)));
  kept.resize(log.disk_size, {'\0', kCrash});
  states.push_back({exists, kept});
  // Without one, the new size may be kept without the bytes.
  if (log.cache.size() > log.disk_size) {
    Bytes ahead = kept;
    for (std::size_t i = ahead.size(); i < log.cache.size(); ++i) {
      ahead.push_back(i < log.disk.size() ? log.disk[i] : Byte{'\0', kCrash});
    }
    states.push_back({exists, ahead});
  }
  // What a failed write-back lost reads as NULs, which a later sync may have made part of the
  // log: they are the failure's, not the power cut's.
  for (CrashState& state : states) {
    for (std::size_t i = 0; i < state.bytes.size() && i < log.lost.size(); ++i) {
      if (log.lost[i] && state.bytes[i].c == '\0') state.bytes[i].owner = kLost;
    }
  }
  return states;
}

// One more run, alone, on what a power cut left: no NUL of the cut is left, and its count is
// the log's line ends.
void check_recovery(const Config& c, const CrashState& crash, const std::vector<Choice>& path,
                    Outcome* out) {
  Config alone = c;
  alone.faults = false;
  World w;
  w.log.exists = crash.exists;
  w.log.name_on_disk = crash.exists;
  w.log.cache = crash.exists ? crash.bytes : Bytes{};
  w.log.disk = w.log.cache;
  w.log.disk_size = w.log.cache.size();
  w.log.dirty.assign(w.log.cache.size(), false);
  w.log.lost.assign(w.log.cache.size(), false);
  w.actors.resize(1);
  run_actor(w, 0, alone, true, 0, false);
  const Bytes& log = w.log.cache;
  if (std::any_of(log.begin(), log.end(), [](const Byte& b) { return b.owner == kLost; })) {
    if (out->lost_bytes_kept++ == 0) out->lost_bytes_example = describe(path);
  }
  // Without locks nothing is cut, the NULs of a power cut with the rest; and no run cuts what
  // another program wrote after them.
  const auto after_others = std::find_if(log.rbegin(), log.rend(), [](const Byte& b) {
                              return b.owner == kForeign;
                            }).base();
  if (c.locks &&
      std::any_of(after_others, log.end(), [](const Byte& b) { return b.owner == kCrash; })) {
    out->violations.push_back("a NUL of a power cut is left after the next run; schedule " +
                              describe(path));
  }
  const Actor& r = w.actors[0];
  if (!r.printed || static_cast<std::size_t>(r.count) != line_ends(log, log.size())) {
    out->violations.push_back("the run after a power cut counted " + std::to_string(r.count) +
                              " of " + std::to_string(line_ends(log, log.size())) +
                              " lines; schedule " + describe(path));
  }
}

// (a) and (b), against each state a power cut at this moment may leave.
void check_crash(const Config& c, const World& world, const std::vector<Choice>& path,
                 Outcome* out) {
  for (const CrashState& crash : crash_states(world.log)) {
    ++out->crashes;
    const Bytes kept = crash.exists ? crash.bytes : Bytes{};
    const std::size_t lines = line_ends(kept, kept.size());
    for (std::size_t i = 0; i < world.actors.size(); ++i) {
      const Actor& r = world.actors[i];
      if (!r.printed) continue;
      const std::string who = "run " + std::to_string(i);
      if (static_cast<std::size_t>(r.count) > lines) {
        // A write-back that failed, whose error reached other opens than this run's, and whose
        // record this run's followed before it could be cut back: no protocol keeps that count.
        std::size_t lost = 0;
        for (std::size_t at : r.counted) lost += at < world.log.lost.size() && world.log.lost[at];
        if (lost > 0 && lines + lost >= static_cast<std::size_t>(r.count)) {
          if (out->known_limit++ == 0) out->known_limit_example = describe(path);
        } else {
          out->violations.push_back(who + " printed " + std::to_string(r.count) +
                                    ", a power cut keeps " + std::to_string(lines) +
                                    " lines; schedule " + describe(path));
        }
      }
      if (r.appended.outcome == Appended::Outcome::kStored) {
        const std::size_t end = r.appended.end;
        bool whole = end <= kept.size() && end >= r.record.size();
        for (std::size_t k = 0; whole && k < r.record.size(); ++k) {
          const Byte& b = kept[end - r.record.size() + k];
          whole = b.owner == static_cast<int>(i) && b.c == r.record[k];
        }
        if (!whole) {
          out->violations.push_back(who + " reported its record, a power cut loses it; schedule " +
                                    describe(path));
        }
      }
    }
    check_recovery(c, crash, path, out);
  }
}

// The rules at the end of a schedule.
void check_end(const World& world, const std::vector<Choice>& path, Outcome* out) {
  const Bytes& log = world.log.cache;
  std::set<std::int64_t> stored_counts;
  for (std::size_t i = 0; i < world.actors.size(); ++i) {
    const Actor& r = world.actors[i];
    const std::string who = "run " + std::to_string(i);
    if (r.foreign) continue;
    if (!r.printed) {
      out->violations.push_back(who + " never reported; schedule " + describe(path));
      continue;
    }
    // (f) and (a): every line end a count took is still there.
    for (std::size_t at : r.counted) {
      if (at >= log.size() || log[at].c != '\n') {
        out->violations.push_back(who + " counted a line that was cut back; schedule " +
                                  describe(path));
        break;
      }
    }
    if (r.saw_sync_error && r.count != 0) {
      out->violations.push_back(who + " was told of a failed sync and counted " +
                                std::to_string(r.count) + "; schedule " + describe(path));
    }
    if (r.appended.outcome == Appended::Outcome::kStored && !stored_counts.insert(r.count).second) {
      out->violations.push_back("two runs with records printed " + std::to_string(r.count) +
                                "; schedule " + describe(path));
    }
  }
}

World initial_world(const Config& c) {
  World w;
  Log& log = w.log;
  log.exists = !c.missing;
  log.name_on_disk = log.exists;
  Bytes bytes = bytes_of(c.initial, kBefore);
  bytes.resize(bytes.size() + c.initial_nuls, {'\0', kCrash});
  log.cache = bytes;
  log.disk = bytes;
  log.disk_size = bytes.size();
  log.dirty.assign(bytes.size(), false);
  log.lost.assign(bytes.size(), false);
  if (c.lock_held) log.locks.push_back({kHolder, kAppendLock, 1, true});
  w.actors.resize(static_cast<std::size_t>(c.runs) + (c.foreign_writer ? 1U : 0U));
  if (c.foreign_writer) w.actors.back().foreign = true;
  // Each actor up to its first step.
  for (std::size_t a = 0; a < w.actors.size(); ++a) {
    run_actor(w, static_cast<int>(a), c, false, 0, true);
  }
  return w;
}

class Explorer {
 public:
  explicit Explorer(const Config& config) : config_(config) {}

  Outcome run() {
    g_violations.clear();
    g_foreign_races = 0;
    visit(initial_world(config_));
    out_.violations.insert(out_.violations.end(), g_violations.begin(), g_violations.end());
    out_.foreign_races = g_foreign_races;
    return out_;
  }

 private:
  void visit(const World& w) {
    if (!seen_.insert(std::hash<std::string>{}(state_of(w, config_))).second) return;
    ++out_.states;
    check_crash(config_, w, path_, &out_);
    const std::vector<Choice> next = choices(w, config_);
    if (next.empty()) {
      ++out_.schedules;
      check_end(w, path_, &out_);
      return;
    }
    for (const Choice& c : next) {
      path_.push_back(c);
      visit(after(w, config_, c));
      path_.pop_back();
    }
  }

  const Config& config_;
  Outcome out_;
  std::unordered_set<std::size_t> seen_;
  std::vector<Choice> path_;
};

class Schedules : public testing::TestWithParam<Config> {};

TEST_P(Schedules, KeepEveryRuleWithAPowerCutAtEveryStep) {
  const Outcome out = Explorer(GetParam()).run();
  EXPECT_GT(out.schedules, 0u);
  std::string shown;
  for (std::size_t i = 0; i < std::min<std::size_t>(out.violations.size(), 5); ++i) {
    shown += "\n  " + out.violations[i];
  }
  EXPECT_TRUE(out.violations.empty()) << out.violations.size() << " violations:" << shown;
  std::cout << "[ schedules ] " << out.schedules << " ends of schedules, " << out.states
            << " states, " << out.crashes << " power cuts";
  if (out.known_limit > 0) {
    std::cout << "; " << out.known_limit << " counts taken back by a lost write-back, such as "
              << out.known_limit_example;
  }
  if (out.foreign_races > 0) {
    std::cout << "; " << out.foreign_races << " cuts met another program's append after the look";
  }
  if (out.lost_bytes_kept > 0) {
    std::cout << "; " << out.lost_bytes_kept << " logs left with the NULs of a lost write-back, "
              << "such as " << out.lost_bytes_example;
  }
  std::cout << '\n';
}

constexpr char kLine[] = "1-1-2026  0:0:0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Protocol, Schedules,
    testing::Values(
        Config{.name = "TwoRunsOnANewLog", .missing = true},
        Config{.name = "TwoRuns", .initial = kLine},
        Config{.name = "TwoRunsAfterATornTail", .initial = kLine, .initial_nuls = 22},
        Config{.name = "TwoRunsAfterManyTornRecords", .initial = kLine, .initial_nuls = 200},
        Config{.name = "TwoRunsAfterARecordTornInItsLine",
               .initial = std::string(kLine) + "1-1-2026  9:0:",
               .initial_nuls = 3},
        Config{.name = "TwoRunsOneAtATime", .initial = kLine, .appends_whole = false},
        Config{.name = "TwoRunsWithoutLocks", .initial = kLine, .locks = false},
        Config{.name = "TwoRunsAndAnotherWriter", .initial = kLine, .foreign_writer = true},
        Config{.name = "TwoRunsLockHeldPastTheWait", .initial = kLine, .lock_held = true},
        Config{.name = "TwoRunsOneReadOnly", .initial = kLine, .first_run_read_only = true},
        Config{.name = "ThreeRuns", .runs = 3, .preemptions = 2, .initial = kLine},
        Config{.name = "ThreeRunsOneAtATime",
               .runs = 3,
               .preemptions = 2,
               .initial = kLine,
               .appends_whole = false},
        Config{.name = "ThreeRunsOneReadOnly",
               .runs = 3,
               .preemptions = 2,
               .initial = kLine,
               .first_run_read_only = true}),
    oracle::ByName());

}  // namespace
}  // namespace contatore
