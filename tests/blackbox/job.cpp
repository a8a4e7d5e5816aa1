// SPDX-License-Identifier: MIT
#include "job.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "io.hpp"
#include "program.hpp"

namespace harness {

namespace {

// Everything the job's process needs, prepared before fork.
struct JobSetup {
  const RunOptions* options = nullptr;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::string directory;
  std::string out_path;
  std::string err_path;
  std::string unprivileged_wine_prefix;  // for contatore.exe run as the ordinary user
  std::string terminal;                  // the slave side of the test's pty, if any
  int broken_pipe = -1;                  // the write end of a pipe without a reader
};

void redirect(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags, 0644);
  if (opened < 0) _exit(126);
  if (opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

// As a shell starts a program: every signal at its default but those the shell ignores, none
// blocked. SIGKILL, SIGSTOP and the C library's own signals refuse; they are at their default.
void reset_signals(const std::vector<int>& ignored) {
  for (int s = 1; s < NSIG; ++s) (void)::signal(s, SIG_DFL);
  for (const int s : ignored) {
    if (::signal(s, SIG_IGN) == SIG_ERR) _exit(122);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits until the test opens the gate: it opens when the last writer closes it.
void wait_at(const StartGate& gate) {
  char go;
  while (::read(gate.read_end(), &go, 1) < 0 && errno == EINTR) {
  }
  ::close(gate.read_end());
}

void connect_streams(const JobSetup& setup, int tty) {
  const RunOptions& options = *setup.options;
  if (options.standard_input.empty() && tty >= 0) {
    ::dup2(tty, STDIN_FILENO);
  } else {
    redirect(STDIN_FILENO, options.standard_input.c_str(), O_RDONLY);
  }
  switch (options.standard_output) {
    case Output::kFile:
      redirect(STDOUT_FILENO, setup.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      break;
    case Output::kClosed:
      ::close(STDOUT_FILENO);
      break;
    case Output::kFullDevice:
      redirect(STDOUT_FILENO, "/dev/full", O_WRONLY);
      break;
    case Output::kBrokenPipe:
      ::dup2(setup.broken_pipe, STDOUT_FILENO);
      break;
    case Output::kTerminal:
      ::dup2(tty, STDOUT_FILENO);
      break;
  }
  redirect(STDERR_FILENO, setup.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (tty > STDERR_FILENO) ::close(tty);
  if (setup.broken_pipe > STDERR_FILENO) ::close(setup.broken_pipe);
}

void become_unprivileged(const JobSetup& setup) {
  if (program().windows) ::setenv("WINEPREFIX", setup.unprivileged_wine_prefix.c_str(), 1);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
      ::setuid(kUnprivilegedUser) != 0) {
    _exit(124);
  }
}

void limit_file_size(long long bytes) {
  const rlim_t limit = static_cast<rlim_t>(bytes);
  const struct rlimit file_size = {limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(123);
}

// Makes the terminal the calling process's controlling terminal; -1 when there is none.
int claim_terminal(const std::string& terminal) {
  if (terminal.empty()) return -1;
  const int tty = ::open(terminal.c_str(), O_RDWR);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(125);
  return tty;
}

// The job's own process, in a process group of its own (or a session), up to the program's
// start.
[[noreturn]] void start_program(JobSetup& setup, int tty) {
  const RunOptions& options = *setup.options;
  if (options.session_leader) {
    // The terminal's first session leader to claim it gets its foreground too.
    ::setsid();
    tty = claim_terminal(setup.terminal);
  } else {
    ::setpgid(0, 0);
    // Take the terminal's foreground, as a shell gives it to the job it starts.
    if (tty >= 0 && !options.background) ::tcsetpgrp(tty, ::getpid());
  }
  reset_signals(options.ignored_signals);
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (auto& setting : setup.environment) ::putenv(setting.data());
  if (options.gate != nullptr) wait_at(*options.gate);
  if (::chdir(setup.directory.c_str()) != 0) _exit(126);
  connect_streams(setup, tty);
  if (options.unprivileged && ::geteuid() == 0) become_unprivileged(setup);
  if (options.file_size_limit >= 0) limit_file_size(options.file_size_limit);
  ::execvp(setup.argv[0], setup.argv.data());
  _exit(127);
}

// The shell wakes on SIGCHLD through a pipe of its own, instead of polling for the job.
int g_child_changed = -1;

extern "C" void note_child_change(int) {
  const int saved_errno = errno;
  const char byte = 0;
  (void)!::write(g_child_changed, &byte, 1);
  errno = saved_errno;
}

// What the shell works with: its job, the terminal, and its ends of the pipes to the test.
struct Shell {
  pid_t job;
  int tty;
  int status_fd;   // each change of the job's state goes out here
  int command_fd;  // the test's commands come in here
  int reply_fd;    // and their replies go out here
};

// Reports each change of the job's state, like a shell's wait, until it ends; meanwhile hands
// the terminal's foreground to the job ('f') or takes it back ('b') when told to.
[[noreturn]] void run_shell(Shell shell) {
  const pid_t job = shell.job;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) _exit(1);
  g_child_changed = wake[1];
  struct sigaction action = {};
  action.sa_handler = note_child_change;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGCHLD, &action, nullptr);

  write_all(shell.status_fd, &job, sizeof job);
  for (;;) {
    int state;
    pid_t got;
    // Changes that came before the handler, or between two wake-ups, are all collected here.
    while ((got = ::waitpid(job, &state, WUNTRACED | WCONTINUED | WNOHANG)) == job) {
      write_all(shell.status_fd, &state, sizeof state);
      if (WIFEXITED(state) || WIFSIGNALED(state)) _exit(0);
    }
    if (got < 0 && errno != EINTR) _exit(1);
    pollfd ready[2] = {{wake[0], POLLIN, 0}, {shell.command_fd, POLLIN, 0}};
    if (::poll(ready, 2, -1) <= 0) continue;
    if (ready[0].revents != 0) {
      char drained[64];
      while (::read(wake[0], drained, sizeof drained) > 0) {
      }
    }
    if (ready[1].revents == 0) continue;
    char what;
    if (::read(shell.command_fd, &what, 1) != 1) {
      shell.command_fd = -1;  // the test is gone; poll() now waits for the job alone
      continue;
    }
    if (shell.tty >= 0) ::tcsetpgrp(shell.tty, what == 'f' ? job : ::getpgrp());
    write_all(shell.reply_fd, &what, 1);
  }
}

}  // namespace

StartGate::StartGate() {
  int ends[2];
  if (::pipe(ends) != 0) fail("pipe");
  read_end_ = ends[0];
  write_end_ = ends[1];
}

StartGate::~StartGate() {
  release();
  ::close(read_end_);
}

void StartGate::release() {
  if (write_end_ >= 0) ::close(write_end_);
  write_end_ = -1;
}

Job::Job(const TempDir& dir, const RunOptions& options) {
  // Each job of a directory writes its streams to files of its own.
  static int serial = 0;
  ++serial;
  out_path_ = dir.path("stdout." + std::to_string(serial));
  err_path_ = dir.path("stderr." + std::to_string(serial));

  std::vector<std::string> command = options.prefix;
  const std::vector<std::string>& started =
      options.unprivileged && ::geteuid() == 0 ? unprivileged_command() : program().command;
  command.insert(command.end(), started.begin(), started.end());
  command.insert(command.end(), options.arguments.begin(), options.arguments.end());
  JobSetup setup;
  setup.options = &options;
  for (auto& part : command) setup.argv.push_back(part.data());
  setup.argv.push_back(nullptr);
  setup.environment = options.environment;
  setup.directory = options.directory.empty() ? dir.run() : options.directory;
  setup.out_path = out_path_;
  setup.err_path = err_path_;
  const char* prefix = std::getenv("WINEPREFIX");
  setup.unprivileged_wine_prefix = std::string(prefix ? prefix : "") + "-unprivileged";
  if (options.terminal != nullptr) setup.terminal = options.terminal->slave_path();
  // As root the case drops to the ordinary user, who must own the directory (or the case would
  // test something else); any other user runs as itself, in a directory it already owns.
  if (options.unprivileged && ::geteuid() == 0 &&
      ::chown(setup.directory.c_str(), kUnprivilegedUser, kUnprivilegedGroup) != 0) {
    fail("chown " + setup.directory);
  }
  if (options.standard_output == Output::kBrokenPipe) {
    int broken[2];
    if (::pipe(broken) != 0) fail("pipe");
    ::close(broken[0]);  // no reader, ever
    setup.broken_pipe = broken[1];
  }
  int status[2], commands[2], replies[2];
  if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(commands, O_CLOEXEC) != 0 ||
      ::pipe2(replies, O_CLOEXEC) != 0) {
    fail("pipe");
  }

  shell_ = ::fork();
  if (shell_ < 0) fail("fork");
  if (shell_ == 0) {
    // The shell: leads a new session whose terminal is the test's pty, if any.
    ::close(status[0]);
    ::close(commands[1]);
    ::close(replies[0]);
    // Only the test may release the gate.
    if (options.gate != nullptr) ::close(options.gate->write_end());
    ::setsid();
    // A job that leads a session of its own claims the terminal itself.
    const int tty = options.session_leader ? -1 : claim_terminal(setup.terminal);
    // Like a shell, it may hand the terminal's foreground around while not holding it.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
    const pid_t job = ::fork();
    if (job == 0) start_program(setup, tty);
    run_shell({job, tty, status[1], commands[0], replies[1]});
  }
  ::close(status[1]);
  ::close(commands[0]);
  ::close(replies[1]);
  command_pipe_ = commands[1];
  reply_pipe_ = replies[0];
  if (setup.broken_pipe >= 0) ::close(setup.broken_pipe);
  status_pipe_ = status[0];
  if (!read_all(status_pipe_, &pid_, sizeof pid_, 10'000)) fail("the job did not start");
}

Job::~Job() {
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    next_status(5s);
  }
  int ignored;
  ::waitpid(shell_, &ignored, 0);
  ::close(status_pipe_);
  ::close(command_pipe_);
  ::close(reply_pipe_);
}

void Job::tell_shell(char command) {
  char reply;
  write_all(command_pipe_, &command, 1);
  if (!read_all(reply_pipe_, &reply, 1, 10'000)) fail("the shell did not answer");
}

void Job::give_foreground() {
  tell_shell('f');
}

void Job::take_foreground_back() {
  tell_shell('b');
}

std::optional<int> Job::next_status(std::chrono::milliseconds timeout) {
  int state;
  if (!read_all(status_pipe_, &state, sizeof state, static_cast<int>(timeout.count()))) {
    return std::nullopt;
  }
  if (WIFEXITED(state) || WIFSIGNALED(state)) ended_ = true;
  return state;
}

std::optional<int> Job::wait_for_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const auto state = next_status(left);
    if (state && ended_) return state;
  }
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    next_status(5s);
  }
  return std::nullopt;
}

bool Job::still_running_after(std::chrono::milliseconds time) {
  pollfd ready = {status_pipe_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(time.count())) == 0;
}

namespace {

// The first word of a process's /proc/PID/syscall: the number of the system call it is in, or
// "running"; empty where the system does not tell.
std::string system_call_of(const std::string& process) {
  std::ifstream syscall("/proc/" + process + "/syscall");
  std::string call;
  syscall >> call;
  return call;
}

}  // namespace

bool Job::blocked_in_read() const {
  // The host's number of read(), which an emulated program's read is made with too: reading
  // the file is itself a read.
  static const std::string kRead = system_call_of("self");
  const std::string call = system_call_of(std::to_string(pid_));
  return kRead.empty() || call.empty() || call == kRead;
}

namespace {

// The process's state letter of /proc/PID/stat ('S' asleep, 'R' running, 'Z' ended), or 0 where
// the system does not tell or the process is gone.
char state_of(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');  // the command's name may hold anything
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

// The rchar line of /proc/PID/io, or none where the system does not tell.
std::optional<unsigned long long> rchar_of(pid_t process) {
  std::ifstream io("/proc/" + std::to_string(process) + "/io");
  std::string name;
  unsigned long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return std::nullopt;
}

}  // namespace

unsigned long long Job::bytes_read() const {
  return rchar_of(pid_).value_or(0);
}

bool Job::has_read_and_waits(unsigned long long bytes) {
  if (!still_running_after(std::chrono::milliseconds(0))) return true;
  // The count first: a read adds to it before it returns, so a sleep seen after the count has
  // grown is a later system call's.
  const std::optional<unsigned long long> read = rchar_of(pid_);
  const char state = state_of(pid_);
  if (state == 0 || state == 'Z') return true;
  return (!read || *read >= bytes) && state == 'S';
}

std::string Job::standard_output() const {
  return read_file(out_path_);
}
std::string Job::standard_error() const {
  return read_file(err_path_);
}

RunResult run(const TempDir& dir, const RunOptions& options) {
  Job job(dir, options);
  RunResult result;
  result.status = job.wait_for_end(hang_limit());
  result.out = job.standard_output();
  result.err = job.standard_error();
  return result;
}

}  // namespace harness
