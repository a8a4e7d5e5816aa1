/*
 * Starts programs with fork and exec, reaps them by polling, and builds on both to run a tool to
 * its end or keep an Xvfb for an object's lifetime. The statuses passed around are raw waitpid
 * values. Each child leads its own process group, so a negative pid signals its descendants there
 * too.
 */
#include "x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace x11 {

using namespace std::chrono_literals;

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
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    // Opened before the chdir, so a relative output path is resolved from the caller's directory.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::chdir(directory.c_str()) != 0) _exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // Closes inherited descriptors from 3 to 255, so the child holds no stray pipe end; keep_fd
    // keeps its number across exec.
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
    // Polled before the deadline is checked, so even a zero timeout reaps a child that has already
    // ended.
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return status;
    if (got < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<std::string> run_tool(const std::vector<std::string>& command) {
  harness::TempDir scratch;
  const pid_t child = spawn(command, ".", scratch.path("output"));
  const auto status = wait_for(child, 20s);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  if (!status) {
    ::kill(-child, SIGKILL);
    wait_for(child, 5s);
  }
  std::string text;
  for (const auto& part : command) text += part + " ";
  return text + "failed: " + harness::describe(status) + ": " +
         harness::read_file(scratch.path("output"));
}

XServer::XServer(const std::string& xvfb) {
  int ends[2];
  if (::pipe(ends) != 0) {
    failure_ = "no pipe";
    return;
  }
  pid_ = spawn({xvfb, "-displayfd", std::to_string(ends[1]), "-screen", "0", "1024x768x24",
                "-nolisten", "tcp", "-noreset"},
               ".", log_.path("xvfb.log"), ends[1]);
  ::close(ends[1]);
  // With the parent's write end closed, an Xvfb that dies gives end of file here instead of a full
  // wait. The 20 seconds apply to each byte.
  std::string number;
  pollfd ready = {ends[0], POLLIN, 0};
  char c;
  while (::poll(&ready, 1, 20'000) > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ends[0]);
  if (number.empty()) {
    const auto status = wait_for(pid_, 1s);
    // Already reaped, so the destructor must not signal a pid the system may reuse. Without a
    // status, pid_ stays set and the destructor stops it.
    if (status) pid_ = -1;
    failure_ = "Xvfb did not start (" + (status ? harness::describe(status) : "no display") +
               "): " + harness::read_file(log_.path("xvfb.log"));
    return;
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  // SIGTERM comes first because Xvfb then removes its lock file and socket.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_for(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_, 5s);
    }
  }
}

}  // namespace x11
