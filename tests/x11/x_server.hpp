// SPDX-License-Identifier: MIT
// A virtual X server of a test's own, the X tools the tests of a program in an X window share,
// and the fixture that gives each such test its own server.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace x11 {

// The tools the tests in an X window run, as the command line names them.
struct Tools {
  std::string xvfb = "Xvfb", xdotool = "xdotool";
  std::string xterm = "xterm", setxkbmap = "setxkbmap";                // the xterm tests
  std::string wineconsole = "wineconsole", wineserver = "wineserver";  // the console tests
  bool x_required = false;  // a virtual X server that cannot start fails the tests
};
Tools& tools();

// The value of the argument when it is --NAME=VALUE for the name given.
std::optional<std::string> option(const std::string& argument, const std::string& name);
// Takes --TOOL=PATH for each tool, and --require-x, from the command line.
void parse_arguments(int argc, char** argv);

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

// A test on an X server of its own, which DISPLAY names; skipped where none can start, or
// failed when one is required.
class XTest : public testing::Test {
 protected:
  void SetUp() override;

  // Sends one xdotool command: its arguments.
  void send(const std::vector<std::string>& action);

  XServer server{tools().xvfb};
};

}  // namespace x11
