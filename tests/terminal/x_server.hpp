// A virtual X server of a test's own, and the small process tools the tests of a program in an
// X window need: start a program, wait for its end, run a tool to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace x11 {

// Starts a program in a process group of its own; its output goes to the file given, or
// nowhere. Nothing of it outlives the test, even when the test is killed.
pid_t spawn(const std::vector<std::string>& command, const std::string& directory = ".",
            const std::string& output = "/dev/null", int keep_fd = -1,
            const std::vector<std::string>& environment = {});

// Waits for a child's end; none when it has not ended in time.
std::optional<int> wait_for(pid_t child, std::chrono::milliseconds timeout);

// Runs a tool to its end; what it wrote when it fails.
std::optional<std::string> run_tool(const std::vector<std::string>& command);

// Xvfb on a display number it picks itself.
class XServer {
 public:
  explicit XServer(const std::string& xvfb = "Xvfb");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }  // empty when it runs

 private:
  harness::TempDir log_;
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace x11
