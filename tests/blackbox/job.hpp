// SPDX-License-Identifier: MIT
// Runs of the program, started the way a shell starts a job.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pty.hpp"
#include "temp_dir.hpp"

namespace harness {

// Holds runs back until released, so that they start at the same moment.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void release();
  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

enum class Output { kFile, kClosed, kFullDevice, kBrokenPipe, kTerminal };

struct RunOptions {
  std::string standard_input = "/dev/null";  // a path; empty for the terminal
  Output standard_output = Output::kFile;
  const Pty* terminal = nullptr;  // the controlling terminal; none when null
  bool unprivileged = false;      // run as an ordinary user, so that file modes hold even for root
  std::string directory;          // where to run; the TempDir's run() when empty
  std::vector<std::string> arguments;
  const StartGate* gate = nullptr;       // when set, the program starts once the gate is released
  std::vector<std::string> prefix;       // a command the program is run through, such as faketime
  std::vector<std::string> environment;  // NAME=VALUE settings for the program
  long long file_size_limit = -1;    // RLIMIT_FSIZE in bytes, as `ulimit -f` sets it; none if < 0
  bool background = false;           // started as `program &`: the terminal stays the shell's
  std::vector<int> ignored_signals;  // ignored by the shell, and so at the program's start
  // Started as the leader of a session of its own whose controlling terminal is the test's
  // (`xterm -e contatore`, `script -c contatore`): its process group has no parent in its
  // session, so the system drops the stops sent to it.
  bool session_leader = false;
};

// A run in progress, started the way a shell starts a job: in its own process group, in the
// foreground of its terminal (unless started in the background), with a parent in the same
// session, the shell, which hands the terminal's foreground to the job or takes it back.
class Job {
 public:
  Job(const TempDir& dir, const RunOptions& options);
  ~Job();  // kills what is left
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  pid_t pid() const { return pid_; }
  // The next change of state (ended, stopped, continued) as a wait status, or none in time.
  std::optional<int> next_status(std::chrono::milliseconds timeout);
  // Waits for the end; none when the program has not ended in time (it is then killed).
  std::optional<int> wait_for_end(std::chrono::milliseconds timeout);
  bool still_running_after(std::chrono::milliseconds time);
  // Whether the program is blocked in a read, as it is once it waits for its key: bytes typed
  // from then on are no longer typed ahead. True where the system does not tell.
  bool blocked_in_read() const;
  // Whether the program has read at least `bytes` bytes (from any file, counted from its start)
  // and sleeps since then in a system call, waiting for input or for a timer, or has ended: it
  // has done with what it read, and what comes next is new to it. Where the system keeps no
  // count of bytes read, whether it sleeps, or has ended.
  bool has_read_and_waits(unsigned long long bytes);
  // How many bytes the program has read so far, from any file; 0 where the system does not
  // tell or once it has ended.
  unsigned long long bytes_read() const;
  // What `fg` and a job's stop do to the terminal: the job's group, or the shell's, becomes its
  // foreground group. The job is not continued.
  void give_foreground();
  void take_foreground_back();

  std::string standard_output() const;
  std::string standard_error() const;

 private:
  std::string out_path_;
  std::string err_path_;
  void tell_shell(char command);
  int status_pipe_ = -1;
  int command_pipe_ = -1;
  int reply_pipe_ = -1;
  pid_t shell_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
};

struct RunResult {
  std::optional<int> status;  // none when the program hung
  std::string out;
  std::string err;
};

RunResult run(const TempDir& dir, const RunOptions& options = {});

}  // namespace harness
