#include "harness.hpp"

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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

namespace {

// Set before main(), where an allocation that fails ends the test program, as it should; so
// cert-err58-cpp is silenced on both.
#ifdef CONTATORE_EMULATOR
// A cross build: the program runs under the emulator, named here, since the system may have no
// way of its own to start a foreign binary.
Program g_program{{CONTATORE_EMULATOR, CONTATORE_PROGRAM}, false, true};  // NOLINT(cert-err58-cpp)
#else
Program g_program{{CONTATORE_PROGRAM}, false, false};  // NOLINT(cert-err58-cpp)
#endif

// An ordinary user for the cases where file modes must hold.
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes a whole buffer from a child after fork, where only async-signal-safe calls are allowed.
void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a buffer and its size, then the limit
bool read_all(int fd, void* data, std::size_t size, int timeout_ms) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd ready = {fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void redirect(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags, 0644);
  if (opened < 0) _exit(126);
  if (opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

}  // namespace

const Program& program() {
  return g_program;
}

void parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string windows = "--windows=", prefix = "--wineprefix=";
    if (argument.rfind(windows, 0) == 0) {
      g_program = {{"wine", argument.substr(windows.size())}, true};
      // Quiet, and without the offers to install browser and .NET components.
      setenv("WINEDEBUG", "-all", 1);
      setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    } else if (argument.rfind(prefix, 0) == 0) {
      setenv("WINEPREFIX", argument.substr(prefix.size()).c_str(), 1);
    }
  }
}

std::string report(long long count) {
  return "Il programma e' stato eseguito " + std::to_string(count) + " volte" +
         (g_program.windows ? "\r\n" : "\n");
}

std::chrono::milliseconds hang_limit() {
  return g_program.windows || g_program.emulated ? 60s : 20s;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/contatore-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;
  // Open to the ordinary user of the unprivileged cases; run/ is theirs to write in.
  ::chmod(root_.c_str(), 0755);
  if (::mkdir(run().c_str(), 0777) != 0) fail("mkdir " + run());
  ::chmod(run().c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Give back whatever permissions a case took away, so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  ::chmod(run().c_str(), 0777);
  std::filesystem::remove_all(root_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the path first, as in every helper here
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
  slave_path_ = ::ptsname(master_);
  slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail("open " + slave_path_);
  // Anyone may use it, the unprivileged cases too.
  ::chmod(slave_path_.c_str(), 0666);
  winsize size = {24, 80, 0, 0};
  ::ioctl(master_, TIOCSWINSZ, &size);
}

Pty::~Pty() {
  ::close(slave_);
  ::close(master_);
}

termios Pty::mode() const {
  termios mode;
  if (::tcgetattr(slave_, &mode) != 0) fail("tcgetattr");
  return mode;
}

void Pty::set_mode(const termios& mode) const {
  if (::tcsetattr(slave_, TCSANOW, &mode) != 0) fail("tcsetattr");
}

bool Pty::in_wait_mode() const {
  const termios now = mode();
  return (now.c_lflag & (ICANON | ECHO)) == 0;
}

void Pty::type(const std::string& bytes) const {
  write_all(master_, bytes.data(), bytes.size());
}

std::string Pty::shown() const {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    pollfd ready = {master_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) break;
    const ssize_t got = ::read(master_, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string Pty::unread_input() const {
  // Out of canonical mode, whatever is queued can be read at once, without a line end. The
  // reads never wait, whatever mode another process may set meanwhile.
  termios raw = mode();
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(slave_, TCSANOW, &raw);
  const int flags = ::fcntl(slave_, F_GETFL);
  ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
  std::string bytes;
  char chunk[256];
  for (ssize_t got; (got = ::read(slave_, chunk, sizeof chunk)) > 0;) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::fcntl(slave_, F_SETFL, flags);
  return bytes;
}

std::size_t Pty::queued_input() const {
  int queued = 0;
  if (::ioctl(slave_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

std::optional<std::string> unprivileged_unavailable() {
  if (::geteuid() != 0) return std::nullopt;  // already an ordinary user
  const char* prefix = std::getenv("WINEPREFIX");
  if (g_program.windows && !exists(std::string(prefix ? prefix : "") + "-unprivileged")) {
    return "running as root, and there is no wine prefix for the ordinary user";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    _exit(::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGroup) == 0 &&
                  ::setuid(kUnprivilegedUser) == 0 && ::geteuid() == kUnprivilegedUser
              ? 0
              : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (exited_with(status, 0)) return std::nullopt;
  return "running as root, and privileges cannot be dropped to uid 65534 here";
}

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
  // Everything the children need is prepared before fork.
  std::vector<std::string> command = options.prefix;
  command.insert(command.end(), g_program.command.begin(), g_program.command.end());
  command.insert(command.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = options.environment;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (auto& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  const std::string directory = options.directory.empty() ? dir.run() : options.directory;
  const std::string slave = options.terminal ? options.terminal->slave_path() : std::string();
  // As root the case drops to the ordinary user, who must own the directory (or the case would
  // test something else); any other user runs as itself, in a directory it already owns.
  if (options.unprivileged && ::geteuid() == 0 &&
      ::chown(directory.c_str(), kUnprivilegedUser, kUnprivilegedGroup) != 0) {
    fail("chown " + directory);
  }
  int broken[2] = {-1, -1};
  if (options.standard_output == Output::kBrokenPipe) {
    if (::pipe(broken) != 0) fail("pipe");
    ::close(broken[0]);  // no reader, ever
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
    // Only the test may release the gate: it opens when the last writer closes it.
    if (options.gate != nullptr) ::close(options.gate->write_end());
    ::setsid();
    int tty = -1;
    if (!slave.empty()) {
      tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(125);
    }
    // Like a shell, it may hand the terminal's foreground around while not holding it.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      if (tty >= 0 && !options.background) {
        // Take the terminal's foreground, as a shell gives it to the job it starts.
        ::tcsetpgrp(tty, ::getpid());
      }
      // The program starts with every signal at its default and none blocked.
      // SIGKILL, SIGSTOP and the C library's own signals refuse; they are at their default anyway.
      for (int s = 1; s < NSIG; ++s) (void)::signal(s, SIG_DFL);
      for (const int s : options.ignored_signals) {
        if (::signal(s, SIG_IGN) == SIG_ERR) _exit(122);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      for (auto& setting : environment) ::putenv(setting.data());
      if (options.gate != nullptr) {
        char go;
        while (::read(options.gate->read_end(), &go, 1) < 0 && errno == EINTR) {
        }
        ::close(options.gate->read_end());
      }
      if (::chdir(directory.c_str()) != 0) _exit(126);
      if (options.standard_input.empty() && tty >= 0) {
        ::dup2(tty, STDIN_FILENO);
      } else {
        redirect(STDIN_FILENO, options.standard_input.c_str(), O_RDONLY);
      }
      switch (options.standard_output) {
        case Output::kFile:
          redirect(STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
          break;
        case Output::kClosed:
          ::close(STDOUT_FILENO);
          break;
        case Output::kFullDevice:
          redirect(STDOUT_FILENO, "/dev/full", O_WRONLY);
          break;
        case Output::kBrokenPipe:
          ::dup2(broken[1], STDOUT_FILENO);
          break;
        case Output::kTerminal:
          ::dup2(tty, STDOUT_FILENO);
          break;
      }
      redirect(STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      if (tty > STDERR_FILENO) ::close(tty);
      if (broken[1] > STDERR_FILENO) ::close(broken[1]);
      if (options.unprivileged && ::geteuid() == 0) {
        if (g_program.windows) {
          const char* prefix = std::getenv("WINEPREFIX");
          ::setenv("WINEPREFIX", (std::string(prefix ? prefix : "") + "-unprivileged").c_str(), 1);
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
            ::setuid(kUnprivilegedUser) != 0) {
          _exit(124);
        }
      }
      if (options.file_size_limit >= 0) {
        const rlim_t limit = static_cast<rlim_t>(options.file_size_limit);
        const struct rlimit file_size = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(123);
      }
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    // Reports the job's pid, then each change of its state, like a shell's wait; meanwhile
    // hands the terminal's foreground to the job ('f') or takes it back ('b') when told to.
    write_all(status[1], &job, sizeof job);
    int command_fd = commands[0];
    for (;;) {
      int state;
      const pid_t got = ::waitpid(job, &state, WUNTRACED | WCONTINUED | WNOHANG);
      if (got < 0 && errno != EINTR) _exit(1);
      if (got == job) {
        write_all(status[1], &state, sizeof state);
        if (WIFEXITED(state) || WIFSIGNALED(state)) _exit(0);
        continue;
      }
      pollfd command = {command_fd, POLLIN, 0};
      if (::poll(&command, 1, 5) <= 0) continue;
      char what;
      if (::read(command_fd, &what, 1) != 1) {
        command_fd = -1;  // the test is gone; poll() now only waits
        continue;
      }
      if (tty >= 0) ::tcsetpgrp(tty, what == 'f' ? job : ::getpgrp());
      write_all(replies[1], &what, 1);
    }
  }
  ::close(status[1]);
  ::close(commands[0]);
  ::close(replies[1]);
  command_pipe_ = commands[1];
  reply_pipe_ = replies[0];
  if (broken[1] >= 0) ::close(broken[1]);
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

void Job::give_terminal() {
  tell_shell('f');
}

void Job::take_terminal_back() {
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

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "no end in time (hung)";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by ") + strsignal(WTERMSIG(*status));
  if (WIFSTOPPED(*status)) return std::string("stopped by ") + strsignal(WSTOPSIG(*status));
  return "continued";
}

}  // namespace harness
