// Runs the built program as a user would: in a fresh directory, with the log prepared as a case
// needs, standard streams of the case's choosing and, when a case asks, a pseudo-terminal of
// the test's own as the controlling terminal. Nothing depends on the terminal or the directory
// of whoever runs the tests.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

// The program under test: the native build, a cross build under its emulator, or contatore.exe
// under wine (--windows=PATH).
struct Program {
  std::vector<std::string> command;
  bool windows = false;
  bool emulated = false;
};
const Program& program();
void parse_arguments(int argc, char** argv);

// What the program's report line ends with on its platform.
std::string report(long long count);

// A fresh directory, removed with all it holds afterwards. The program runs in run(); the
// streams it writes are kept beside that, outside it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string run() const { return root_ + "/run"; }
  std::string log() const { return run() + "/registro.txt"; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// A pseudo-terminal whose slave side becomes the program's controlling terminal.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  termios mode() const;
  void set_mode(const termios& mode) const;
  bool in_wait_mode() const;  // no line editing and no echo: the program has set its mode
  // Types bytes at the keyboard.
  void type(const std::string& bytes) const;
  // What the terminal has shown since the last call (echo, or the program's output).
  std::string shown() const;
  // Bytes typed but left unread in the terminal's input queue. Changes the terminal's mode.
  std::string unread_input() const;
  // How many typed bytes wait in the input queue, unread; the mode stays as it is.
  std::size_t queued_input() const;

 private:
  int master_ = -1;
  int slave_ = -1;  // held so that the terminal outlives each program run on it
  std::string slave_path_;
};

bool same_mode(const termios& a, const termios& b);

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
  // What `fg` and a job's stop do to the terminal: the job's group, or the shell's, becomes its
  // foreground group. The job is not continued.
  void give_terminal();
  void take_terminal_back();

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

// How long a run may take before it counts as a hang.
std::chrono::milliseconds hang_limit();

struct RunResult {
  std::optional<int> status;  // none when the program hung
  std::string out;
  std::string err;
};

RunResult run(const TempDir& dir, const RunOptions& options = {});

bool exited_with(const std::optional<int>& status, int code);
std::string describe(const std::optional<int>& status);

// Whether a run as an ordinary user is possible here; the reason when it is not.
std::optional<std::string> unprivileged_unavailable();

// Waits until the condition holds, polling; false when it did not within the time.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace harness
