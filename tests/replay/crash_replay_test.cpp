// SPDX-License-Identifier: MIT
// Crash replay: every disk a power cut could leave while runs go on, on ext4, ext4 without a
// journal, xfs and btrfs. Runs one after another, at once, with a sync that fails, and on a log
// that a cut left with a torn tail; each disk of the flushes the runs' file system gave its disk,
// and a seeded sample of those that kept only some of the writes after one (replay.hpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "crash_check.hpp"
#include "harness.hpp"
#include "replay.hpp"

namespace replay {

// As the name of a case shows it.
std::ostream& operator<<(std::ostream& os, const FileSystemType& type) {
  return os << type.name;
}

}  // namespace replay

namespace {

using replay::FileSystemType;
using replay::Journal;
using replay::Report;
using replay::Run;
using replay::RunSetting;

// ext4 as the other durability tests make it, with 1 KiB blocks, so that records cross block
// boundaries often; mkfs's defaults otherwise, its tables initialised after the mount included.
constexpr FileSystemType kExt4 = {"Ext4", "mkfs.ext4", "-q -F -m 0 -b 1024", "16M", false, ""};
constexpr FileSystemType kExt4NoJournal = {
    "Ext4NoJournal", "mkfs.ext4", "-q -F -m 0 -b 1024 -O ^has_journal", "16M", true, ""};
// Copies of one xfs share its UUID, and are mounted side by side.
constexpr FileSystemType kXfs = {"Xfs", "mkfs.xfs", "-q -f", "300M", false, "nouuid"};
constexpr FileSystemType kBtrfs = {"Btrfs", "mkfs.btrfs", "-q -f", "114M", false, ""};

RunSetting setting(const std::string& preload = "") {
  return {harness::program().command, CONTATORE_LIBFAKETIME, preload};
}

// Why this machine or build cannot replay crashes on this file system, or nothing.
std::optional<std::string> unavailable(const FileSystemType& type) {
  if (harness::program().windows || harness::program().emulated) {
    return "the crash replay runs the native build";
  }
  if (::geteuid() != 0) return "mounting file systems and FUSE needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing (package fuse3)";
  if (!harness::run_quietly(std::string("command -v ") + type.mkfs)) {
    return std::string(type.mkfs) + " is missing (package " +
           (type.mkfs[5] == 'e'   ? "e2fsprogs"
            : type.mkfs[5] == 'x' ? "xfsprogs"
                                  : "btrfs-progs") +
           ")";
  }
  return std::nullopt;
}

// The disks each case replays at most: as configured, or as CONTATORE_CRASH_REPLAY_STATES says
// in the environment for a run by hand.
int states() {
  const char* set = std::getenv("CONTATORE_CRASH_REPLAY_STATES");
  const long n = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
  return n > 0 && n < 1'000'000 ? static_cast<int>(n) : CONTATORE_CRASH_REPLAY_STATES;
}

int workers(const FileSystemType& type) {
  // Copies of one btrfs are told apart while mounted together only where the kernel gives a
  // copy a temporary identity of its own (temp_fsid, Linux 6.7).
  if (std::string(type.name) == "Btrfs" && !harness::exists("/sys/fs/btrfs/features/temp_fsid")) {
    return 1;
  }
  // Half the processors this process may use (as taskset or a container limits them): each disk
  // waits on its mount as much as it computes.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int processors =
      ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  return std::clamp(processors / 2, 1, 6);
}

// A log as a power cut during a run's append leaves it on a file system that kept the new size
// and not the record: three records and then NUL bytes where the fourth was.
std::string torn_log() {
  return "1-1-2025  0:0:1\r\n1-1-2025  0:0:2\r\n1-1-2025  0:0:3\r\n" + std::string(17, '\0');
}

struct Scenario {
  const char* name;
  int runs;
  bool at_once;
  int failing_sync = -1;  // the run whose first fdatasync of the log fails with EIO
  bool torn = false;      // starts from torn_log()
  friend std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }
};

std::vector<Run> runs_of(const Scenario& s) {
  std::vector<Run> runs;
  for (int i = 0; i < s.runs; ++i) {
    Run run = {i + 1, {}, true};
    // By hand, CONTATORE_REPLAY_STRACE=1 runs each under strace, with its timing.
    if (std::getenv("CONTATORE_REPLAY_STRACE") != nullptr) {
      run.prefix = {"strace", "-f", "-qq", "-ttt", "-o", "/dev/null"};
    }
    if (i == s.failing_sync) {
      run.prefix = {"strace",       "-f",        "-qq",
                    "-o",           "/dev/null", "-P",
                    "registro.txt", "-e",        "inject=fdatasync:error=EIO:when=1"};
      run.promises_record = false;
    }
    runs.push_back(run);
  }
  return runs;
}

std::string summary(const replay::ReplayResult& r) {
  std::ostringstream out;
  out << r.boundaries << " flushes while the runs went on, " << r.states << " disks replayed, "
      << r.failed_states << " wrong";
  for (const auto& f : r.failures) out << "\n  " << f;
  return out.str();
}

// Records the runs of the scenario on the file system, replays the disks and checks them.
replay::ReplayResult record_and_replay(const FileSystemType& type, const Scenario& scenario,
                                       const RunSetting& run_setting, int most_states) {
  harness::TempDir dir;
  const std::string log = scenario.torn ? torn_log() : "";
  replay::RecordedDisk disk(dir.root(), type, log, CONTATORE_RECORDER);
  if (!disk.unavailable().empty()) {
    ADD_FAILURE() << disk.unavailable();
    return {};
  }
  const std::vector<Run> runs = runs_of(scenario);
  const std::vector<Report> reports =
      replay::start_runs(disk.run_directory(), runs, scenario.at_once, run_setting);
  const Journal journal = disk.finish();
  for (const Report& r : reports) {
    EXPECT_TRUE(harness::exited_with(r.status, 0)) << harness::describe(r.status);
    EXPECT_GE(r.at_ns, 0) << "a run reported nothing";
  }
  EXPECT_GT(journal.flushes(), 0u) << "the recorder saw no flush";
  // To read a recording by hand: CONTATORE_REPLAY_TIMELINE names a file for the disk's events
  // and the runs' reports, in the order of their times.
  if (const char* path = std::getenv("CONTATORE_REPLAY_TIMELINE")) {
    std::vector<std::pair<std::int64_t, std::string>> lines;
    for (const replay::Event& e : journal.events) {
      const char* kind = e.kind == 1 ? "write" : e.kind == 2 ? "FLUSH" : "discard";
      lines.emplace_back(e.at_ns, std::string(kind) + " " + std::to_string(e.offset) + " +" +
                                      std::to_string(e.length));
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
      lines.emplace_back(reports[i].at_ns, "report of run " + std::to_string(i + 1) + ": " +
                                               replay::shown(reports[i].out));
    }
    std::sort(lines.begin(), lines.end());
    std::ofstream out(path);
    for (const auto& [at, what] : lines) out << at << " " << what << "\n";
  }
  return replay::replay(dir.root(), type, disk.initial_image(), journal, runs, reports, log,
                        {most_states, 27, workers(type)}, run_setting);
}

class CrashReplay : public testing::TestWithParam<std::tuple<FileSystemType, Scenario>> {};

TEST_P(CrashReplay, KeepsEveryReportedRecordAndLeavesALogTheNextRunCounts) {
  const auto& [type, scenario] = GetParam();
  if (const auto why = unavailable(type)) GTEST_SKIP() << *why;
  // Seen in 3 to 5 of 10 recordings, whatever the program does (fsync in place of fdatasync,
  // no reservation): while one run's fdatasync of the log waits, another's returns at once, with
  // no flush, and that run reports a record that is on the disk only a millisecond later.
  if (std::string_view(type.name) == "Btrfs" && scenario.at_once) {
    GTEST_SKIP() << "btrfs: an fdatasync while another of the same file waits returns before "
                    "the record is on the disk";
  }
  if (scenario.failing_sync >= 0 && !harness::run_quietly("command -v strace")) {
    GTEST_SKIP() << "strace is missing (package strace)";
  }
  const replay::ReplayResult result = record_and_replay(type, scenario, setting(), states());
  std::printf("%s/%s: %s\n", type.name, scenario.name, summary(result).c_str());
  EXPECT_GT(result.states, 0);
  EXPECT_EQ(result.failed_states, 0) << summary(result);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CrashReplay,
    testing::Combine(testing::Values(kExt4, kExt4NoJournal, kXfs, kBtrfs),
                     testing::Values(Scenario{"OneAfterAnother_5", 5, false},
                                     Scenario{"AtOnce_3", 3, true}, Scenario{"AtOnce_20", 20, true},
                                     Scenario{"AtOnce_200", 200, true},
                                     Scenario{"FailedSync", 3, false, 1},
                                     Scenario{"TornTail", 1, false, -1, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The suite's own check: a build whose syncs do nothing reports records that a power cut then
// takes back, and the replay must say so.
TEST(CrashReplayOfABuildWithoutSyncs, FindsReportedRecordsLost) {
  if (const auto why = unavailable(kExt4)) GTEST_SKIP() << *why;
  const replay::ReplayResult result = record_and_replay(
      kExt4, Scenario{"OneAfterAnother_3", 3, false}, setting(CONTATORE_NO_SYNC), 8);
  std::printf("without syncs: %s\n", summary(result).c_str());
  EXPECT_GT(result.failed_states, 0) << summary(result);
  bool lost = false;
  for (const auto& f : result.failures) lost = lost || f.find("reported") != std::string::npos;
  EXPECT_TRUE(lost) << summary(result);
}

// What the replay rests on: a run's fdatasync reaches the recorder as a flush, after the write
// of its record and while the call waits.
TEST(Recorder, SeesARunsFdatasyncAsAFlushAfterItsRecord) {
  if (const auto why = unavailable(kExt4)) GTEST_SKIP() << *why;
  if (!harness::run_quietly("command -v strace")) GTEST_SKIP() << "strace is missing";
  harness::TempDir dir;
  replay::RecordedDisk disk(dir.root(), kExt4, "", CONTATORE_RECORDER);
  ASSERT_EQ(disk.unavailable(), "");
  const std::string trace = dir.path("trace.txt");
  // strace's own clock stays real: the run's is not faked here.
  const replay::Run run = {
      1, {"strace", "-f", "-qq", "-ttt", "-T", "-e", "trace=fdatasync", "-o", trace}, true};
  const std::vector<Report> reports =
      replay::start_runs(disk.run_directory(), {run}, true, {harness::program().command, "", ""});
  ASSERT_TRUE(harness::exited_with(reports[0].status, 0));
  const std::string log = harness::read_file(disk.run_directory() + "/registro.txt");
  const Journal journal = disk.finish();
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // "PID SECONDS.MICROS fdatasync(3) = 0 <DURATION>"
  std::ifstream in(trace);
  std::vector<std::pair<std::int64_t, std::int64_t>> syncs;
  for (std::string line; std::getline(in, line);) {
    const auto call = line.find(" fdatasync(");
    const auto open = line.rfind('<');
    const auto space = line.find(' ');
    if (call == std::string::npos || open == std::string::npos || space >= call) continue;
    const double at = std::strtod(line.c_str() + space + 1, nullptr);
    const double took = std::strtod(line.c_str() + open + 1, nullptr);
    {
      const auto start = static_cast<std::int64_t>(at * 1e9);
      syncs.emplace_back(start, start + static_cast<std::int64_t>(took * 1e9) + 1000);
    }
  }
  ASSERT_FALSE(syncs.empty()) << harness::read_file(trace);
  std::optional<std::size_t> record_write;
  for (std::size_t i = 0; i < journal.events.size() && !record_write; ++i) {
    const replay::Event& e = journal.events[i];
    if (e.kind == 1 && std::string_view(journal.bytes).substr(e.data, e.length).find(log) !=
                           std::string_view::npos) {
      record_write = i;
    }
  }
  ASSERT_TRUE(record_write) << "no write of the record reached the disk";
  bool flushed = false;
  for (std::size_t i = *record_write + 1; i < journal.events.size(); ++i) {
    const replay::Event& e = journal.events[i];
    for (const auto& [begin, end] : syncs) {
      flushed = flushed || (e.kind == 2 && e.at_ns >= begin && e.at_ns <= end);
    }
  }
  EXPECT_TRUE(flushed) << "no flush after the record's write while fdatasync ran";
}

}  // namespace
