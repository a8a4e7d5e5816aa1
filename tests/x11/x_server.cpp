// SPDX-License-Identifier: MIT
#include "x_server.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace x11 {

using namespace std::chrono_literals;
using harness::wait_for;

// The static is built on the first call and shared from then on. XTest reads it when a fixture is
// constructed, so the command line has to be parsed before the tests run.
Tools& tools() {
  static Tools given;
  return given;
}

// "--xvfb=/opt/Xvfb" with "--xvfb" gives "/opt/Xvfb", and "--xvfb=" gives an empty string, not
// nullopt. The "=" in the comparison keeps a longer name with the same start from matching.
std::optional<std::string> option(const std::string& argument, const std::string& name) {
  if (argument.rfind(name + "=", 0) != 0) return std::nullopt;
  return argument.substr(name.size() + 1);
}

// Arguments it does not know are passed over, and the last of a repeated option wins.
void parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (auto v = option(argument, "--xvfb")) tools().xvfb = *v;
    if (auto v = option(argument, "--xdotool")) tools().xdotool = *v;
    if (auto v = option(argument, "--xterm")) tools().xterm = *v;
    if (auto v = option(argument, "--setxkbmap")) tools().setxkbmap = *v;
    if (auto v = option(argument, "--wineconsole")) tools().wineconsole = *v;
    if (auto v = option(argument, "--wineserver")) tools().wineserver = *v;
    if (argument == "--require-x") tools().x_required = true;
  }
}

std::optional<std::string> run_tool(const std::vector<std::string>& command) {
  harness::TempDir scratch;
  const pid_t child = harness::spawn(command, ".", scratch.path("output"));
  const auto status = wait_for(child, 20s);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  // No status means the time ran out. The negative pid signals the whole process group, so the
  // tool's own children end with it.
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
  // No key repeats on its own: on a loaded machine xdotool's press and release of one key can
  // lie further apart than the server's repeat delay, which would type the key again.
  pid_ =
      harness::spawn({xvfb, "-displayfd", std::to_string(ends[1]), "-screen", "0", "1024x768x24",
                      "-nolisten", "tcp", "-noreset", "-ardelay", "60000", "-arinterval", "60000"},
                     ".", log_.path("xvfb.log"), ends[1]);
  ::close(ends[1]);
  // With the parent's copy of the write end closed, an Xvfb that dies early ends the read at once
  // instead of using up the poll's 20 seconds.
  std::string number;
  pollfd ready = {ends[0], POLLIN, 0};
  char c;
  while (::poll(&ready, 1, 20'000) > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ends[0]);
  if (number.empty()) {
    const auto status = wait_for(pid_, 1s);
    // Its end has been collected, so the destructor must not signal a pid that may by now belong
    // to another process. An Xvfb still running keeps its pid_ and is ended there.
    if (status) pid_ = -1;
    failure_ = "Xvfb did not start (" + (status ? harness::describe(status) : "no display") +
               "): " + harness::read_file(log_.path("xvfb.log"));
    return;
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_for(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_, 5s);
    }
  }
}

// The server member is constructed before this runs, so its failure is already known. DISPLAY is
// inherited by programs started afterwards.
void XTest::SetUp() {
  if (!server.failure().empty()) {
    if (tools().x_required) FAIL() << "no X server could start: " << server.failure();
    GTEST_SKIP() << "no X server can start here: " << server.failure();
  }
  ::setenv("DISPLAY", server.display().c_str(), 1);
}

void XTest::send(const std::vector<std::string>& action) {
  std::vector<std::string> command = {tools().xdotool};
  command.insert(command.end(), action.begin(), action.end());
  const auto failure = run_tool(command);
  // A fatal failure returns only from send; the calling test goes on unless it checks for it.
  ASSERT_FALSE(failure) << *failure;
}

}  // namespace x11
