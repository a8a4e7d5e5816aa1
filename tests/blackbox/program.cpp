// SPDX-License-Identifier: MIT
#include "program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "io.hpp"
#include "temp_dir.hpp"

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
// The wine that runs contatore.exe: configure's, as --wine= gives it, else the one on PATH.
std::string g_wine = "wine";  // NOLINT(cert-err58-cpp)

}  // namespace

void use_wine_settings() {
  std::ifstream settings(CONTATORE_WINE_SETTINGS);
  for (std::string line; std::getline(settings, line);) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    ::setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
  }
}

const Program& program() {
  return g_program;
}

void parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string windows = "--windows=", prefix = "--wineprefix=", wine_is = "--wine=";
    if (argument.rfind(windows, 0) == 0) {
      g_program = {{"", argument.substr(windows.size())}, true};
      use_wine_settings();
    } else if (argument.rfind(prefix, 0) == 0) {
      setenv("WINEPREFIX", argument.substr(prefix.size()).c_str(), 1);
    } else if (argument.rfind(wine_is, 0) == 0) {
      g_wine = argument.substr(wine_is.size());
    }
  }
  if (g_program.windows) g_program.command.front() = g_wine;
}

std::chrono::milliseconds hang_limit() {
  return g_program.windows || g_program.emulated ? 60s : 20s;
}

namespace {

std::string unprivileged_wine_prefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  return std::string(prefix != nullptr ? prefix : "") + "-unprivileged";
}

// Whether the ordinary user may reach the path as access() asks (R_OK, X_OK...): every directory
// above it must let that user through. -1 when privileges cannot be dropped at all.
int unprivileged_access(const std::string& path, int mode) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
        ::setuid(kUnprivilegedUser) != 0 || ::geteuid() != kUnprivilegedUser) {
      _exit(2);
    }
    _exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (exited_with(status, 0)) return 1;
  if (exited_with(status, 1)) return 0;
  return -1;
}

// A copy of the program where anyone may run it, removed when the test process ends.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) {
    namespace fs = std::filesystem;
    std::string pattern = temp_base() + "/contatore-program-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    directory_ = pattern;
    ::chmod(directory_.c_str(), 0755);
    path_ = directory_ + "/" + fs::path(program).filename().string();
    fs::copy_file(program, path_);
    ::chmod(path_.c_str(), 0755);
  }
  ~ProgramCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

}  // namespace

std::optional<std::string> unprivileged_unavailable() {
  if (::geteuid() != 0) return std::nullopt;  // already an ordinary user
  const std::string base = temp_base();
  switch (unprivileged_access(base, X_OK)) {
    case -1:
      return "running as root, and privileges cannot be dropped to uid 65534 here";
    case 0:
      return "running as root, and uid 65534 may not enter " + base +
             ", where the tests make their directories, or a directory above it";
    default:
      break;
  }
  if (!g_program.windows) return std::nullopt;
  const std::string prefix = unprivileged_wine_prefix();
  if (unprivileged_access(std::filesystem::path(prefix).parent_path(), X_OK) != 1) {
    return "running as root, and uid 65534 cannot reach the build, where its wine prefix "
           "would be: a directory above it is closed to that user";
  }
  if (!exists(prefix)) return "running as root, and there is no wine prefix for the ordinary user";
  return std::nullopt;
}

const std::vector<std::string>& unprivileged_command() {
  static std::vector<std::string> command = g_program.command;
  // A clone in a home only its owner may enter: the ordinary user runs a copy of the program.
  static const std::optional<ProgramCopy> copy =
      unprivileged_access(command.back(), R_OK | X_OK) == 1
          ? std::nullopt
          : std::make_optional<ProgramCopy>(command.back());
  if (copy) command.back() = copy->path();
  return command;
}

pid_t spawn(const std::vector<std::string>& command, const std::string& directory,
            const std::string& output, int keep_fd, const std::vector<std::string>& environment) {
  std::vector<std::string> parts = command;
  std::vector<std::string> settings = environment;
  std::vector<char*> argv;
  argv.reserve(parts.size() + 1);
  for (auto& part : parts) argv.push_back(part.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Nothing of ours outlives the test, even when it is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::chdir(directory.c_str()) != 0) _exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    for (auto& setting : settings) ::putenv(setting.data());
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

std::optional<int> wait_for(pid_t child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return status;
    if (got < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool appending_to(pid_t process, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path wanted = fs::canonical(path, ignored);
  const fs::path proc = "/proc/" + std::to_string(process);
  for (const auto& fd : fs::directory_iterator(proc / "fd", ignored)) {
    if (fs::read_symlink(fd.path(), ignored) != wanted) continue;
    std::istringstream info(read_file(proc / "fdinfo" / fd.path().filename()));
    for (std::string field, value; info >> field >> value;) {
      if (field == "flags:" && (std::stoul(value, nullptr, 8) & O_APPEND) != 0) return true;
    }
  }
  return false;
}

bool has_open(pid_t process, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path wanted = fs::canonical(path, ignored);
  const fs::path fds = "/proc/" + std::to_string(process) + "/fd";
  for (const auto& fd : fs::directory_iterator(fds, ignored)) {
    if (fs::read_symlink(fd.path(), ignored) == wanted) return true;
  }
  return false;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the process, then the signal, as kill()
bool signal_pending(pid_t process, int signal) {
  std::istringstream status(read_file("/proc/" + std::to_string(process) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // Those sent to the process, then those sent to one of its threads.
    if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    if ((mask >> (signal - 1)) & 1) return true;
  }
  return false;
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
