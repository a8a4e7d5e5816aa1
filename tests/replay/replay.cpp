// SPDX-License-Identifier: MIT
#include "replay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "crash_check.hpp"
#include "file_systems.hpp"
#include "program.hpp"
#include "recorded_event.hpp"
#include "temp_dir.hpp"

// Records what runs of the program do to a disk, then rebuilds and checks the disks that a power
// cut in between could leave. RecordedDisk makes a file system on a loop device that stands on the
// recorder's file; start_runs() executes the runs there, and finish() takes the stack down before
// it reads the journal. replay() splits the journal at its flushes, picks states to rebuild and
// shares them among worker threads, each of which mounts its image, checks the log and starts one
// more run on it. Flush times and report times come from the same real-time clock, and comparing
// them decides what each disk must hold.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace replay {

namespace {

// The clock the recorder stamps its events with. Reports and flushes are compared by time in
// replay(), so another clock here would make those comparisons meaningless.
std::int64_t realtime_ns() {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The count in a report, or -1 for anything else.
long long reported_count(const std::string& out) {
  // The text must match from end to end: "Il programma e' stato eseguito 12 volte\n" gives 12,
  // while a missing line end or a sign before the digits gives -1.
  const std::string head = "Il programma e' stato eseguito ", tail = " volte\n";
  if (out.size() <= head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  const std::string digits = out.substr(head.size(), out.size() - head.size() - tail.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

// A command line's output, its last line end dropped; empty when it failed.
std::string output_of(const std::string& command) {
  // NOLINTNEXTLINE(cert-env33-c): the system's own tools, on paths the test made itself
  std::FILE* pipe = ::popen(command.c_str(), "re");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, got);
  }
  // A command that printed something and then failed counts as having given nothing, so the caller
  // needs to test just for an empty string.
  if (::pclose(pipe) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Unmounts what is mounted at where, waiting a little for a run that still holds a file there.
bool unmount(const std::string& where) {
  // 50 tries with 0.1 s between them give a busy mount about five seconds.
  for (int tries = 0; tries < 50; ++tries) {
    // EINVAL means that nothing is mounted there and ENOENT that the path does not exist. Either
    // way there is nothing left to unmount, which counts as success.
    if (::umount2(where.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) return true;
    const timespec pause = {0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
  // The last resort takes the mount out of the directory tree at once; the kernel lets go of the
  // file system itself when its last user is gone.
  return ::umount2(where.c_str(), MNT_DETACH) == 0;
}

// For the shell commands below. The path must hold no single quote, which would end the quoting
// early.
std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// A run as it is exec'd, made before fork.
struct Prepared {
  // These strings own the memory that pointers() hands to exec. They are built before fork because
  // replay() calls start_runs() from several threads, and the child of a threaded process may not
  // count on the allocator: another thread could have held its lock at the fork.
  std::vector<std::string> argv;
  std::vector<std::string> environment;
};

Prepared prepare(const Run& run, const RunSetting& setting) {
  Prepared p;
  // The prefix comes first, so that a tool such as strace is what gets executed, with the
  // program's command line as its arguments.
  p.argv = run.prefix;
  p.argv.insert(p.argv.end(), setting.program.begin(), setting.program.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited values of the variables set below are dropped, as a second entry of the same name
    // would leave open which one counts. "FAKETIME" is matched without an equals sign, so
    // FAKETIME_DONT_FAKE_MONOTONIC goes too.
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("FAKETIME", 0) == 0 ||
        entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      continue;
    }
    p.environment.push_back(entry);
  }
  // The run's second of the day as a clock time: 3661 gives 01:01:01. Run::record() derives the
  // expected record from the same number, so the two must change together.
  char clock[32];
  (void)std::snprintf(clock, sizeof clock, "2026-01-01 %02d:%02d:%02d", run.second / 3600,
                      run.second / 60 % 60, run.second % 60);
  p.environment.push_back(std::string("FAKETIME=") + clock);
  // The lock's and the busy log's waits go by the monotonic clock, which keeps running.
  p.environment.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  std::string preload = setting.faketime_library;
  // The extra library goes in front of libfaketime: the loader takes a symbol from the first
  // preloaded library that defines it.
  if (!setting.preload.empty()) preload = setting.preload + ":" + preload;
  p.environment.push_back("LD_PRELOAD=" + preload);
  // A sanitized build: the preloaded libraries come before its runtime, and strace's ptrace
  // keeps its leak check from running.
  p.environment.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
  return p;
}

// Pointers into the strings, ended by the null pointer that exec requires. They hold as long as
// the vector and its strings are neither changed nor destroyed.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The line expected in the log for a run at this second, without zero padding: 3661 gives
// "1-1-2026  1:1:1" and a CR LF. The date is the one prepare() fakes.
std::string Run::record() const {
  return "1-1-2026  " + std::to_string(second / 3600) + ":" + std::to_string(second / 60 % 60) +
         ":" + std::to_string(second % 60) + "\r\n";
}

// Starts the runs in the directory and returns one report for each, in the order of the runs.
// Children are forked first and held at a gate, then released together; the parent collects their
// output by poll and reaps them at the end.
std::vector<Report> start_runs(const std::string& directory, const std::vector<Run>& runs,
                               bool at_once, const RunSetting& setting) {
  if (!at_once) {
    std::vector<Report> reports;
    reports.reserve(runs.size());
    // One after another is a series of groups of one, each finished before the next is forked, so
    // every report carries its own start time.
    for (const Run& run : runs) reports.push_back(start_runs(directory, {run}, true, setting)[0]);
    return reports;
  }
  std::vector<Prepared> prepared;
  prepared.reserve(runs.size());
  for (const Run& run : runs) prepared.push_back(prepare(run, setting));
  // The gate is a pipe nothing is written to. Each child blocks reading it, and closing the last
  // write end gives them all end of file at the same moment.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::vector<Report>(runs.size());
  // -1 marks a run that was not started. If a pipe or a fork fails, the loop stops and the later
  // runs keep it, which the steps below skip.
  std::vector<pid_t> pids(runs.size(), -1);
  std::vector<int> outs(runs.size(), -1);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<char*> argv = pointers(prepared[i].argv);
    std::vector<char*> envp = pointers(prepared[i].environment);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) break;
    const pid_t child = ::fork();
    // The child's own session also makes it the leader of a process group, which is what lets the
    // parent kill it together with its descendants, strace's program included.
    if (child == 0) {
      // No controlling terminal: the pause ends at once.
      ::setsid();
      ::close(gate[1]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (::chdir(directory.c_str()) != 0) _exit(126);
      // Nothing else of the test's: a gate of runs started by another thread at the same time
      // opens only when every copy of its write end is closed.
      ::dup2(gate[0], 3);
      ::close_range(4, ~0U, 0);
      // End of file, a read of 0, is the signal to go. Just an interrupted read is repeated.
      char go;
      while (::read(3, &go, 1) < 0 && errno == EINTR) {
      }
      ::execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    pids[i] = child;
    // The parent has closed its copy of the write end, so this end reads end of file once the run
    // and whatever inherited its output are gone.
    outs[i] = out[0];
    if (child < 0) break;
  }
  std::vector<Report> reports(runs.size());
  // Taken before the gate opens, so no run can have touched the disk earlier than its started_ns.
  // replay() relies on this to drop the flushes that came before the runs.
  const std::int64_t started = realtime_ns();
  for (Report& r : reports) r.started_ns = started;
  ::close(gate[1]);
  std::vector<pollfd> open;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (outs[i] >= 0) open.push_back({outs[i], POLLIN, 0});
  }
  // A hang is a failure of its own, seen as a missing report; the runs are killed then.
  const std::int64_t deadline = started + 120'000'000'000LL;
  while (!open.empty() && realtime_ns() < deadline) {
    // The one-second limit brings the loop back to its deadline test even when no run says
    // anything.
    if (::poll(open.data(), open.size(), 1000) <= 0) continue;
    // Read after poll returns, so a report's time can be a little late but not early. A late time
    // may excuse a lost record, but does not demand one that had not been reported yet.
    const std::int64_t now = realtime_ns();
    for (auto it = open.begin(); it != open.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      const auto index =
          static_cast<std::size_t>(std::find(outs.begin(), outs.end(), it->fd) - outs.begin());
      char buffer[256];
      const ssize_t got = ::read(it->fd, buffer, sizeof buffer);
      if (got > 0) {
        // The first bytes set the time; a report that arrives in pieces keeps it.
        if (reports[index].at_ns < 0) reports[index].at_ns = now;
        reports[index].out.append(buffer, static_cast<std::size_t>(got));
        ++it;
      } else {
        ::close(it->fd);
        it = open.erase(it);
      }
    }
  }
  for (const pollfd& p : open) ::close(p.fd);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (pids[i] <= 0) continue;
    int status = 0;
    pid_t ended;
    // The deadline is shared by the output loop and by the wait for every run, so 120 seconds
    // bound the group and not each run. Polling each millisecond keeps a stuck run from blocking
    // the parent.
    while ((ended = ::waitpid(pids[i], &status, WNOHANG)) == 0 && realtime_ns() < deadline) {
      const timespec pause = {0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
    if (ended == pids[i]) {
      reports[i].status = status;
    } else {
      ::kill(-pids[i], SIGKILL);
      ::waitpid(pids[i], &status, 0);
    }
  }
  return reports;
}

std::size_t Journal::flushes() const {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
    return e.kind == static_cast<std::uint32_t>(EventKind::kFlush);
  }));
}

// Turns the recorder's file into events, with the bytes of all writes in one buffer. A header or a
// write cut short at the file's end, as a killed recorder can leave it, ends the reading, and the
// whole entries before it are kept.
Journal read_journal(const std::string& path) {
  Journal journal;
  const std::string bytes = harness::read_file(path);
  std::size_t at = 0;
  while (at + sizeof(EventHeader) <= bytes.size()) {
    EventHeader header;
    // Copied out, since entries follow each other without padding and a header may start at an
    // unaligned address.
    std::memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    // The last field is where the event's bytes will start in the shared buffer, so it must be
    // taken before the append: writes of 4096 and then 1024 bytes get 0 and 4096. Flushes and
    // discards carry no bytes.
    Event event = {header.kind, header.offset, header.length,
                   header.seconds * 1'000'000'000 + header.nanoseconds, journal.bytes.size()};
    if (header.kind == static_cast<std::uint32_t>(EventKind::kWrite)) {
      if (at + header.length > bytes.size()) break;
      journal.bytes.append(bytes, at, header.length);
      at += header.length;
    }
    journal.events.push_back(event);
  }
  return journal;
}

// NOLINTBEGIN(bugprone-easily-swappable-parameters): where it goes, then what it holds
RecordedDisk::RecordedDisk(const std::string& root, const FileSystemType& type,
                           const std::string& log, const std::string& recorder)
    // NOLINTEND(bugprone-easily-swappable-parameters)
    : root_(root) {
  // Each step below needs the one before it. A step that fails says why in unavailable_ and
  // returns without throwing, so the destructor still undoes what was set up.
  const std::string image = initial_image();
  if (!harness::run_quietly("truncate -s " + std::string(type.size) + " " + quoted(image) + " && " +
                            type.mkfs + " " + type.options + " " + quoted(image))) {
    unavailable_ = std::string(type.mkfs) + " cannot make the file system here";
    return;
  }
  // The starting log is written through an ordinary mount, before the recorder exists, so it
  // belongs to the initial image and not to the journal. The unmount must come before the copy, or
  // the image could lack part of it.
  if (!log.empty()) {
    const std::string prepare = root_ + "/prepare";
    if (!harness::run_quietly("mkdir -p " + quoted(prepare) + " && mount -o loop " + quoted(image) +
                              " " + quoted(prepare))) {
      unavailable_ = "the new file system cannot be mounted";
      return;
    }
    harness::write_file(prepare + "/registro.txt", log);
    const bool done = unmount(prepare);
    if (!done) {
      unavailable_ = "the new file system cannot be unmounted";
      return;
    }
  }
  // The recorder writes to this copy. The initial image stays as it was, because every replayed
  // disk is built up from it.
  const std::string disk = root_ + "/disk.img", fuse = root_ + "/fuse";
  if (!harness::run_quietly("cp --sparse=always " + quoted(image) + " " + quoted(disk) +
                            " && mkdir -p " + quoted(fuse) + " " + quoted(run_directory()))) {
    unavailable_ = "the image cannot be copied";
    return;
  }
  recorder_ =
      harness::spawn({recorder, disk, root_ + "/journal", fuse}, root_, root_ + "/recorder.txt");
  struct stat above = {}, disk_st = {};
  ::stat(root_.c_str(), &above);
  const bool up = harness::eventually(
      [&] {
        // A device number other than the root directory's shows that the file is served by the
        // FUSE mount and not by the directory underneath.
        return ::stat((fuse + "/disk").c_str(), &disk_st) == 0 && disk_st.st_dev != above.st_dev;
      },
      std::chrono::seconds(10));
  if (!up) {
    unavailable_ = "the recorder's FUSE file system did not come up (/dev/fuse, fuse3): " +
                   harness::read_file(root_ + "/recorder.txt");
    return;
  }
  loop_ =
      output_of("losetup --find --show --direct-io=on " + quoted(fuse + "/disk") + " 2>/dev/null");
  if (loop_.empty()) {
    unavailable_ = "no loop device can be attached here (losetup, util-linux)";
    return;
  }
  // For /dev/loop7 this is /sys/block/loop7/loop/dio, which begins with 1 when direct I/O is on.
  // It is read back because losetup's success alone is not taken as proof. Without direct I/O, a
  // cache could hold writes back from the recorder and blur their times.
  const std::string dio = "/sys/block/" + loop_.substr(loop_.rfind('/') + 1) + "/loop/dio";
  if (harness::read_file(dio).rfind('1', 0) != 0) {
    unavailable_ = "the loop device does not take direct I/O over FUSE on this kernel";
    return;
  }
  std::string options = type.mount_options;
  if (!harness::run_quietly("mount " + (options.empty() ? "" : "-o " + options + " ") + loop_ +
                            " " + quoted(run_directory()) + " && chmod 0777 " +
                            quoted(run_directory()))) {
    unavailable_ = "the file system on the recorded disk cannot be mounted";
    return;
  }
  mounted_ = true;
}

// Goes from the top down: unmounting the file system sends its last writes, detaching the loop
// device lets go of the recorder's file, and unmounting FUSE ends the recorder. Each field is
// reset, so the destructor finds nothing left to do after finish().
void RecordedDisk::take_down() {
  if (mounted_) unmount(run_directory());
  mounted_ = false;
  if (!loop_.empty()) harness::run_quietly("losetup -d " + loop_);
  loop_.clear();
  if (recorder_ > 0) {
    unmount(root_ + "/fuse");
    if (!harness::wait_for(recorder_, std::chrono::seconds(20))) {
      ::kill(-recorder_, SIGKILL);
      (void)harness::wait_for(recorder_, std::chrono::seconds(5));
    }
  }
  recorder_ = -1;
}

RecordedDisk::~RecordedDisk() {
  take_down();
}

Journal RecordedDisk::finish() {
  take_down();
  // The recorder buffers its journal and completes it when it closes, so it is read after
  // take_down(). The writes and flushes of the unmount itself are therefore in it as well.
  return read_journal(root_ + "/journal");
}

namespace {

// The image's bytes that are not zeros, in blocks.
struct Image {
  // Kept apart from the blocks, since zeros at the image's end leave no block to tell where it
  // stops.
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::string>> blocks;
};

// Splits the image into pieces of 64 KiB and leaves out those that are all zeros; a 16 MiB image
// has 256 pieces. build() gets the zeros back from a sparse file, so each disk costs just the
// writes of the others.
Image load(const std::string& path) {
  Image image;
  const std::string bytes = harness::read_file(path);
  image.size = bytes.size();
  constexpr std::size_t kBlock = 65536;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - at);
    const char* block = bytes.data() + at;
    if (std::all_of(block, block + n, [](char c) { return c == '\0'; })) continue;
    image.blocks.emplace_back(at, bytes.substr(at, n));
  }
  return image;
}

// One disk a power cut may leave: every write before `boundary`'s flush, none of those after
// its segment, and of the segment's writes those chosen.
struct State {
  std::size_t boundary;
  std::vector<std::size_t> kept;  // events of the segment, in order
  std::string name;
};

struct Boundary {
  std::size_t begin;    // the first event after the flush that opens it (0: the recording's start)
  std::size_t end;      // the flush that closes it, or the end
  std::int64_t cut_ns;  // when that flush came: a cut before it
  // Indexes into the journal's events, in order. Discards are among them, as they too may or may
  // not have reached the disk.
  std::vector<std::size_t> writes;
};

bool put(int fd, const Journal& journal, const Event& e) {
  if (e.kind == static_cast<std::uint32_t>(EventKind::kDiscard)) {
    // An applied discard reads back as zeros. The other outcome, old bytes still there, is the
    // state in which this event was not kept.
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(e.offset),
                       static_cast<off_t>(e.length)) == 0;
  }
  return ::pwrite(fd, journal.bytes.data() + e.data, e.length, static_cast<off_t>(e.offset)) ==
         static_cast<ssize_t>(e.length);
}

bool build(const std::string& path, const Image& initial, const Journal& journal,
           const Boundary& boundary, const std::vector<std::size_t>& kept) {
  // Truncation matters because a worker reuses one path for all its disks: without it, blocks of
  // the previous state would show through where this one has zeros.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(initial.size)) == 0;
  for (const auto& [at, bytes] : initial.blocks) {
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                   static_cast<ssize_t>(bytes.size());
  }
  // Everything before the opening flush is on stable storage and is applied whole, in journal
  // order, so that a later write to the same place wins. The kept events then follow in the same
  // order.
  for (std::size_t i = 0; i < boundary.begin; ++i) {
    const Event& e = journal.events[i];
    if (e.kind != static_cast<std::uint32_t>(EventKind::kFlush)) ok = ok && put(fd, journal, e);
  }
  for (const std::size_t i : kept) ok = ok && put(fd, journal, journal.events[i]);
  return ::close(fd) == 0 && ok;
}

}  // namespace

ReplayResult replay(const std::string& root, const FileSystemType& type,
                    const std::string& initial_image, const Journal& journal,
                    const std::vector<Run>& runs, const std::vector<Report>& reports,
                    const std::string& log, const ReplayPlan& plan, const RunSetting& setting) {
  ReplayResult result;
  std::vector<Boundary> all;
  {
    // Splits the journal at its flushes; n flushes give n + 1 boundaries. Write, write, flush,
    // write, flush gives one with events 0 and 1, one with event 3, and a last one that is empty.
    Boundary b = {0, 0, 0, {}};
    for (std::size_t i = 0; i < journal.events.size(); ++i) {
      const Event& e = journal.events[i];
      if (e.kind == static_cast<std::uint32_t>(EventKind::kFlush)) {
        b.end = i;
        b.cut_ns = e.at_ns;
        all.push_back(b);
        b = {i + 1, 0, 0, {}};
      } else {
        b.writes.push_back(i);
      }
    }
    b.end = journal.events.size();
    // No flush closes the last segment, so each report that arrived counts as made before its cut.
    b.cut_ns = INT64_MAX;
    all.push_back(b);
  }
  // The boundaries that a cut while the runs went on can fall into: from the last that closed
  // before the first run began to the first that opened after the last report. The others show
  // the log as before the runs, or as after them all, as those two do.
  std::int64_t began = INT64_MAX, last_report = INT64_MIN;
  for (const Report& r : reports) {
    began = std::min(began, r.started_ns);
    last_report = std::max(last_report, r.at_ns);
  }
  std::vector<std::size_t> relevant;
  for (std::size_t b = 0; b < all.size(); ++b) {
    // With cuts at 10, 20, 30, 40, 50 and the open end, runs begun at 25 and a last report at 35,
    // boundary 0 is dropped because boundary 1 also closed before 25, and boundary 5 because the
    // flush at 40 already came after 35. Boundaries 1 to 4 remain.
    const bool before = b + 1 < all.size() && all[b + 1].cut_ns < began;
    const bool after = b >= 2 && all[b - 2].cut_ns > last_report;
    if (!before && !after) relevant.push_back(b);
  }
  result.boundaries = static_cast<int>(relevant.size());

  // A fixed seed makes the same journal give the same sample again.
  std::mt19937_64 random(plan.seed);
  std::vector<std::size_t> chosen = relevant;
  const auto most = static_cast<std::size_t>(std::max(plan.most_states, 1));
  // With more boundaries than disks allowed, half of the allowance, rounded up, goes to plain cuts
  // at a flush and the rest is left for partial ones: 8 gives 4 and 4. Sorting restores the
  // journal's order after the shuffle.
  if (chosen.size() > most) {
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize((most + 1) / 2);
    std::sort(chosen.begin(), chosen.end());
  }
  std::vector<State> states;
  states.reserve(most);
  for (const std::size_t b : chosen) {
    states.push_back(
        {b, {}, "flush " + std::to_string(b) + " of " + std::to_string(all.size() - 1)});
  }
  // Then disks that kept only some of the writes after a flush: a prefix of them, as a disk that
  // writes in order keeps, or any subset.
  std::vector<std::size_t> splittable;
  for (const std::size_t b : chosen) {
    // A single write can just be kept or lost. Lost is the plain state above, and kept is the disk
    // that the next boundary starts from.
    if (all[b].writes.size() >= 2) splittable.push_back(b);
  }
  // Each disk once: a small segment has only so many subsets.
  std::set<std::pair<std::size_t, std::vector<std::size_t>>> taken;
  // Takes the segments in turn. The limit on draws ends the loop when small segments run out of
  // new choices: three writes have just six subsets that are neither empty nor whole.
  for (std::size_t n = 0; states.size() < most && !splittable.empty() && n < 20 * most; ++n) {
    const std::size_t b = splittable[n % splittable.size()];
    const std::vector<std::size_t>& writes = all[b].writes;
    State s = {b, {}, ""};
    if (random() % 2 == 0) {
      // From 1 to one less than the segment's writes, so a prefix is never empty or whole: four
      // writes give 1, 2 or 3.
      const std::size_t length = 1 + random() % (writes.size() - 1);
      s.kept.assign(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(length));
      s.name = "flush " + std::to_string(b) + " and the first " + std::to_string(length) +
               " of its " + std::to_string(writes.size()) + " writes";
    } else {
      for (int tries = 0; tries < 8 && (s.kept.empty() || s.kept.size() == writes.size());
           ++tries) {
        s.kept.clear();
        for (const std::size_t w : writes) {
          if (random() % 2 == 0) s.kept.push_back(w);
        }
      }
      // Eight draws can all come out empty or whole, for two writes once in 256 times. The draw is
      // then given up and the next segment has its turn.
      if (s.kept.empty() || s.kept.size() == writes.size()) continue;
      s.name = "flush " + std::to_string(b) + " and " + std::to_string(s.kept.size()) + " of its " +
               std::to_string(writes.size()) + " writes";
    }
    if (!taken.emplace(s.boundary, s.kept).second) continue;
    states.push_back(std::move(s));
  }
  result.states = static_cast<int>(states.size());

  // Whole lines alone count as earlier records: of a log with three records and a tail of NUL
  // bytes, the three lines are kept and the tail is left out.
  std::string earlier =
      log.substr(0, log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  std::set<std::string> records;
  for (const Run& r : runs) records.insert(r.record());
  const Image initial = load(initial_image);
  // 23:59:59, a second that the runs under test must not use, so that this record can be told from
  // theirs.
  const Run recovery = {86399, {}, true};

  // Guards the failures and their count, which the workers share. The atomic index gives each
  // state to one worker; the states, journal and image are just read from here on.
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  const auto fail = [&](const State& s, const std::string& what) {
    const std::lock_guard<std::mutex> guard(lock);
    // The messages stop at 12 to keep the output readable, while failed_states goes on counting.
    if (result.failures.size() < 12) result.failures.push_back(s.name + ": " + what);
  };
  const auto work = [&](int worker) {
    // An image and a mount point for each worker, so that workers do not disturb each other's
    // disks.
    const std::string image = root + "/state" + std::to_string(worker) + ".img";
    const std::string where = root + "/state" + std::to_string(worker);
    ::mkdir(where.c_str(), 0755);
    for (std::size_t i; (i = next++) < states.size();) {
      const State& s = states[i];
      const Boundary& b = all[s.boundary];
      CrashExpectation expected = {earlier, records, {}, 0};
      for (std::size_t r = 0; r < runs.size(); ++r) {
        // The cut may come at any moment before the closing flush, so a run that reported by then
        // must have its record on the disk even if the whole segment is lost. At the flush's own
        // time or later, the report is not held against this disk.
        if (reports[r].at_ns < 0 || reports[r].at_ns >= b.cut_ns) continue;
        if (runs[r].promises_record) expected.promised.push_back(runs[r].record());
        // The highest count reported before the cut: of reports 1, 2 and 3 with the cut after the
        // second, it is 2. A malformed report gives -1 and leaves it unchanged.
        expected.least_count = std::max(expected.least_count, reported_count(reports[r].out));
      }
      bool failed = false;
      const auto note = [&](const std::string& what) {
        failed = true;
        fail(s, what);
      };
      // Each stage needs the one before it, so the first that fails ends the work on this disk.
      if (!build(image, initial, journal, b, s.kept)) {
        note("the disk could not be put together");
      } else if (type.fsck &&
                 !harness::run_quietly("e2fsck -fy " + quoted(image) + "; test $? -lt 4")) {
        // e2fsck's exit status is below 4 when it found nothing or corrected what it found; from 4
        // on, errors remain or the check itself failed.
        note("e2fsck -fy left errors uncorrected");
      } else if (!harness::run_quietly("mount -o loop" +
                                       (std::string(type.mount_options).empty()
                                            ? ""
                                            : "," + std::string(type.mount_options)) +
                                       " " + quoted(image) + " " + quoted(where))) {
        note("the file system could not be mounted");
      } else {
        const std::string path = where + "/registro.txt";
        // A missing log reads as an empty one, since a cut may come before the file was created.
        // The log is read and judged before the next run, which changes it.
        const std::string before = harness::exists(path) ? harness::read_file(path) : "";
        for (const std::string& v : violations(before, expected)) note(v + " in " + shown(before));
        // Then one more run on what the cut left.
        const Report after = start_runs(where, {recovery}, true, setting)[0];
        const std::string then = harness::exists(path) ? harness::read_file(path) : "";
        const long long count = reported_count(after.out);
        const auto line_ends = std::count(then.begin(), then.end(), '\n');
        if (!harness::exited_with(after.status, 0)) note("the next run did not end with 0");
        if (then.find('\0') != std::string::npos) {
          note("NUL bytes after the next run: " + shown(then));
        }
        // A missing or malformed report counts as -1, which no number of line ends equals, so it
        // is caught here too.
        if (count != line_ends) {
          note("the next run reported " + std::to_string(count) + " and the log has " +
               std::to_string(line_ends) + " line ends: " + shown(then));
        }
        // What was promised before the cut must also survive the next run, which adds its own
        // record and must itself be held to the count it reported.
        CrashExpectation next_run = expected;
        next_run.records.insert(recovery.record());
        next_run.promised.push_back(recovery.record());
        next_run.least_count = count;
        for (const std::string& v : violations(then, next_run)) {
          note("after the next run, " + v + " in " + shown(then));
        }
        // The worker's next disk uses the same image path and mount point, so this one must be
        // gone first.
        if (!unmount(where)) note("the replayed disk could not be unmounted");
      }
      if (failed) {
        const std::lock_guard<std::mutex> guard(lock);
        // Once for each disk, however many messages it gave.
        ++result.failed_states;
        // To look at a wrong disk by hand: CONTATORE_REPLAY_KEEP names a directory for them.
        if (const char* keep = std::getenv("CONTATORE_REPLAY_KEEP")) {
          (void)build(std::string(keep) + "/state" + std::to_string(i) + ".img", initial, journal,
                      b, s.kept);
        }
      }
    }
    ::unlink(image.c_str());
  };
  std::vector<std::thread> threads;
  // The calling thread is worker 0, so one worker starts no thread. The joins must come before the
  // return, as the workers hold references to this function's locals.
  for (int w = 1; w < plan.workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread& t : threads) t.join();
  return result;
}

}  // namespace replay
