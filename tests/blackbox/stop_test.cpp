// SPDX-License-Identifier: MIT
// Stops during the pause that a shell's job control does not see coming: one the system drops,
// and a burst of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <string>

#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::chrono_literals;

const char kWineConsole[] =
    "wine draws its own console on the terminal and sets the terminal's mode for its whole life";

class Stops : public testing::Test {
 protected:
  void SetUp() override {
    if (program().windows) GTEST_SKIP() << kWineConsole;
    mode_before = tty.mode();
  }

  // Ends the wait with a key: status 0, nothing echoed, the terminal's mode as it was.
  void expect_clean_end(Job& job) {
    tty.type("a");
    const auto status = job.wait_for_end(hang_limit());
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_EQ(tty.shown(), "") << "something was echoed";
    EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
    EXPECT_EQ(tty.unread_input(), "");
  }

  TempDir dir;
  Pty tty;
  termios mode_before{};
};

// Started by a terminal emulator, or by `script -c`, the run leads its session, and nothing
// could continue it: the system drops SIGTSTP. The wait goes on in its own mode.
TEST_F(Stops, DroppedBySystemLeaveTheWaitInItsMode) {
  Job job(dir, {.terminal = &tty, .session_leader = true});
  ASSERT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
      << "the pause never set the terminal's mode";
  const termios wait_mode = tty.mode();
  ASSERT_EQ(::kill(job.pid(), SIGTSTP), 0);
  // A key typed now could meet the terminal in the middle of the run's answer to the stop, in
  // a mode that echoes it; so time, not a key, shows that the run neither stopped nor ended.
  EXPECT_TRUE(job.still_running_after(300ms)) << "the run stopped or ended";
  EXPECT_TRUE(same_mode(tty.mode(), wait_mode)) << "the wait mode was given up";
  expect_clean_end(job);
}

// Another program sends SIGTSTP many times in a row: the run stops once, with the terminal's
// mode given back, and once brought back by a shell that sets no mode of its own, it waits
// again and stops no more.
TEST_F(Stops, ABurstOfStopsStopsTheRunOnce) {
  Job job(dir, {.terminal = &tty});
  ASSERT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
      << "the pause never set the terminal's mode";
  // Until the run is seen stopped, so that some arrive while it is on its way to the stop.
  for (int i = 0; i < 100'000 && job.still_running_after(0ms); ++i) {
    ASSERT_EQ(::kill(job.pid(), SIGTSTP), 0);
  }
  auto status = job.next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
  job.take_foreground_back();
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "stopped with the wait mode still set";

  job.give_foreground();
  ASSERT_EQ(::kill(job.pid(), SIGCONT), 0);
  status = job.next_status(hang_limit());
  ASSERT_TRUE(status && WIFCONTINUED(*status)) << describe(status);
  // No key can show a stop that does not come: time does.
  status = job.next_status(300ms);
  ASSERT_FALSE(status) << "after the burst, the run was " << describe(status);
  EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
      << "the wait mode was not set again";
  expect_clean_end(job);
}

}  // namespace
