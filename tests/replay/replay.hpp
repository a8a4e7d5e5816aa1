// SPDX-License-Identifier: MIT
// Crash replay: runs of the program on a file system whose disk writes down every write and
// flush it is given (recorder.cpp), then the disks a power cut could have left at each flush
// and between two, each mounted, recovered and checked (crash_check.hpp), and run on once more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace replay {

struct FileSystemType {
  const char* name;
  const char* mkfs;     // the tool that makes it
  const char* options;  // for the tool, before the image
  const char* size;     // of the image, as truncate(1) reads it
  bool fsck;            // no journal: the system's check repairs it before it is mounted
  const char* mount_options;
};

// What the runs are started with.
struct RunSetting {
  std::vector<std::string> program;  // the command line of the program
  std::string faketime_library;      // libfaketime, which gives each run its own clock
  std::string preload;               // another library preloaded into each run, or none
};

// One run of the program: its clock stands still at its own second of 1 January 2026, so that
// its record is unique to it.
struct Run {
  int second = 0;
  std::vector<std::string> prefix;  // a command it is started through, such as strace
  bool promises_record = true;      // false where its sync is made to fail
  std::string record() const;
};

struct Report {
  std::optional<int> status;  // none when it had to be killed
  std::string out;
  std::int64_t started_ns = -1;  // CLOCK_REALTIME when it was let go
  std::int64_t at_ns = -1;       // CLOCK_REALTIME when its standard output first had something
};

// Starts the runs in directory, one after another or all at once, each without a terminal, and
// gathers what each reported and when.
std::vector<Report> start_runs(const std::string& directory, const std::vector<Run>& runs,
                               bool at_once, const RunSetting& setting);

struct Event {
  std::uint32_t kind;
  std::uint64_t offset;
  std::uint64_t length;
  std::int64_t at_ns;
  std::size_t data;  // where its bytes are in Journal::bytes
};

struct Journal {
  std::vector<Event> events;
  std::string bytes;
  std::size_t flushes() const;
};

Journal read_journal(const std::string& path);

// A file system made in root/initial.img (the log given put in it first), then mounted on a
// loop device over the recorder's disk, direct I/O, at run_directory(). finish() takes it all
// down and reads the journal; so does the destructor, if finish() was not called.
class RecordedDisk {
 public:
  RecordedDisk(const std::string& root, const FileSystemType& type, const std::string& log,
               const std::string& recorder);
  ~RecordedDisk();
  RecordedDisk(const RecordedDisk&) = delete;
  RecordedDisk& operator=(const RecordedDisk&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  std::string run_directory() const { return root_ + "/run"; }
  std::string initial_image() const { return root_ + "/initial.img"; }
  Journal finish();

 private:
  void take_down();
  std::string root_;
  std::string unavailable_;
  std::string loop_;
  int recorder_ = -1;
  bool mounted_ = false;
};

struct ReplayPlan {
  int most_states;  // in all, each flush's disk counted
  std::uint64_t seed;
  int workers;
};

struct ReplayResult {
  int boundaries = 0;
  int states = 0;
  int failed_states = 0;
  std::vector<std::string> failures;  // the first ones, each with its state
};

// The disks a power cut could leave, from what the journal holds, each checked against what
// the runs reported before it and then run on once more.
ReplayResult replay(const std::string& root, const FileSystemType& type,
                    const std::string& initial_image, const Journal& journal,
                    const std::vector<Run>& runs, const std::vector<Report>& reports,
                    const std::string& log, const ReplayPlan& plan, const RunSetting& setting);

}  // namespace replay
