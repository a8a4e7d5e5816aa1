// SPDX-License-Identifier: MIT
// The pause under job control, with the test as the shell: the program is a job in a process
// group of its own, and only the terminal's foreground group may change the terminal's mode.
// Stops from the shell's Ctrl+Z, from other programs and from the system, starts in the
// background, and kills of a stopped job. (A stop before the pause, while the log is counted,
// is in early_keys_test.cpp.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::chrono_literals;

class Stops : public testing::Test {
 protected:
  void SetUp() override {
    if (program().windows) GTEST_SKIP() << kWineConsole;
    mode_before = tty.mode();
  }

  // Starts a run in the foreground and waits until its pause has begun.
  std::unique_ptr<Job> start(RunOptions options = {}) {
    options.terminal = &tty;
    auto job = std::make_unique<Job>(dir, std::move(options));
    EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
        << "the pause never set the terminal's mode";
    return job;
  }

  // Started as `contatore &`: it stops once it reads, the terminal left as it was.
  std::unique_ptr<Job> start_in_the_background(std::vector<int> ignored = {}) {
    auto job = std::make_unique<Job>(
        dir,
        RunOptions{.terminal = &tty, .background = true, .ignored_signals = std::move(ignored)});
    const auto status = job->next_status(hang_limit());
    EXPECT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTTIN) << describe(status);
    EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the mode changed in the background";
    return job;
  }

  // `fg`: the job's group gets the terminal, then the job is continued.
  void bring_to_the_foreground(Job& job) {
    job.give_foreground();
    ASSERT_EQ(::kill(job.pid(), SIGCONT), 0);
    const auto status = job.next_status(hang_limit());
    ASSERT_TRUE(status && WIFCONTINUED(*status)) << describe(status);
    EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
        << "the wait mode was not set in the foreground";
  }

  // Ends the wait with a key: status 0, nothing echoed, the terminal's mode as it was, and the
  // key read, which shows that the run waited for it.
  void expect_clean_end(Job& job) {
    tty.type("a");
    const auto status = job.wait_for_end(hang_limit());
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_EQ(tty.shown(), "") << "something was echoed";
    EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
    EXPECT_EQ(tty.unread_input(), "") << "the run ended before the key";
  }

  TempDir dir;
  Pty tty;
  termios mode_before{};
};

// Another program stops the run, with no shell to take the terminal back: the mode is given
// back for the stop and taken again on the continue.
TEST_F(Stops, FromOutsideRestoreTheModeAndTakeItBackWhenContinued) {
  auto job = start();
  ASSERT_EQ(::kill(job->pid(), SIGTSTP), 0);
  auto status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "stopped with the wait mode still set";

  ASSERT_EQ(::kill(job->pid(), SIGCONT), 0);
  status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFCONTINUED(*status)) << describe(status);
  EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
      << "the wait mode was not set again";
  expect_clean_end(*job);
}

// Started by a terminal emulator, or by `script -c`, the run leads its session, and nothing
// could continue it: the system drops SIGTSTP. The wait goes on in its own mode.
TEST_F(Stops, DroppedBySystemLeaveTheWaitInItsMode) {
  auto job = start({.session_leader = true});
  const termios wait_mode = tty.mode();
  ASSERT_EQ(::kill(job->pid(), SIGTSTP), 0);
  // A key typed now could meet the terminal in the middle of the run's answer to the stop, in
  // a mode that echoes it; so time, not a key, shows that the run neither stopped nor ended.
  EXPECT_TRUE(job->still_running_after(300ms)) << "the run stopped or ended";
  EXPECT_TRUE(same_mode(tty.mode(), wait_mode)) << "the wait mode was given up";
  expect_clean_end(*job);
}

// Another program sends SIGTSTP many times in a row: the run stops once, with the terminal's
// mode given back, and once brought back by a shell that sets no mode of its own, it waits
// again and stops no more.
TEST_F(Stops, ABurstOfStopsStopsTheRunOnce) {
  auto job = start();
  // Until the run is seen stopped, so that some arrive while it is on its way to the stop.
  for (int i = 0; i < 100'000 && job->still_running_after(0ms); ++i) {
    ASSERT_EQ(::kill(job->pid(), SIGTSTP), 0);
  }
  auto status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
  job->take_foreground_back();
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "stopped with the wait mode still set";

  bring_to_the_foreground(*job);
  // No key can show a stop that does not come: time does.
  status = job->next_status(300ms);
  ASSERT_FALSE(status) << "after the burst, the run was " << describe(status);
  expect_clean_end(*job);
}

// With SIGTTOU ignored, nothing but the program's own care keeps it off the shell's terminal.
struct BackgroundCase {
  const char* name;
  std::vector<int> ignored;
  friend std::ostream& operator<<(std::ostream& os, const BackgroundCase& c) {
    return os << c.name;
  }
};

class StartedInTheBackground : public Stops, public testing::WithParamInterface<BackgroundCase> {};

TEST_P(StartedInTheBackground, WaitsStoppedAndSetsItsModeOnlyInTheForeground) {
  auto job = start_in_the_background(GetParam().ignored);
  if (HasFailure()) return;
  bring_to_the_foreground(*job);
  expect_clean_end(*job);
}

INSTANTIATE_TEST_SUITE_P(Jobs, StartedInTheBackground,
                         testing::Values(BackgroundCase{"AsUsual", {}},
                                         BackgroundCase{"WithSigttouIgnored", {SIGTTOU}}),
                         oracle::ByName());

// After a stop, the shell takes the terminal back and puts its own mode on it; `fg` gives it to
// the job again. SIGSTOP cannot be caught, so only the continue tells the program.
struct StopCase {
  const char* name;
  int signal;
  bool shell_resets_the_mode;
  friend std::ostream& operator<<(std::ostream& os, const StopCase& c) { return os << c.name; }
};

class StoppedAndBroughtBack : public Stops, public testing::WithParamInterface<StopCase> {};

TEST_P(StoppedAndBroughtBack, WaitsInItsModeAgainAndLeavesTheShellsModeAtTheEnd) {
  auto job = start();
  ASSERT_EQ(::kill(job->pid(), GetParam().signal), 0);
  const auto status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
  job->take_foreground_back();
  if (GetParam().shell_resets_the_mode) tty.set_mode(mode_before);
  bring_to_the_foreground(*job);
  expect_clean_end(*job);
}

INSTANTIATE_TEST_SUITE_P(Jobs, StoppedAndBroughtBack,
                         testing::Values(StopCase{"Sigstop", SIGSTOP, true},
                                         StopCase{"SigstopModeLeftAsItWas", SIGSTOP, false},
                                         StopCase{"Sigtstp", SIGTSTP, true}),
                         oracle::ByName());

// `kill %1` on a stopped job: the signal, then SIGCONT. The job ends as the signal would, and
// a mode the shell set meanwhile stays.
struct KillCase {
  const char* name;
  bool background;  // stopped as a background reader; else stopped by SIGTSTP in the foreground
  int signal;
  friend std::ostream& operator<<(std::ostream& os, const KillCase& c) { return os << c.name; }
};

class StoppedAndKilled : public Stops, public testing::WithParamInterface<KillCase> {};

TEST_P(StoppedAndKilled, EndsAsTheSignalWouldOnceContinued) {
  const KillCase& c = GetParam();
  std::unique_ptr<Job> job;
  if (c.background) {
    job = start_in_the_background();
  } else {
    job = start();
    ASSERT_EQ(::kill(job->pid(), SIGTSTP), 0);
    const auto status = job->next_status(hang_limit());
    ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
    job->take_foreground_back();
  }
  if (HasFailure()) return;
  termios shell_mode = mode_before;  // as a shell's line editor has it at the prompt
  shell_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tty.set_mode(shell_mode);
  ASSERT_EQ(::kill(job->pid(), c.signal), 0);
  ASSERT_EQ(::kill(job->pid(), SIGCONT), 0);
  const auto status = job->wait_for_end(hang_limit());
  EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << describe(status);
  EXPECT_TRUE(same_mode(tty.mode(), shell_mode)) << "the shell's mode was changed";
}

INSTANTIATE_TEST_SUITE_P(Jobs, StoppedAndKilled,
                         testing::Values(KillCase{"BackgroundSigterm", true, SIGTERM},
                                         KillCase{"BackgroundSighup", true, SIGHUP},
                                         KillCase{"BackgroundSigint", true, SIGINT},
                                         KillCase{"BackgroundSigquit", true, SIGQUIT},
                                         KillCase{"SuspendedSigterm", false, SIGTERM},
                                         KillCase{"SuspendedSighup", false, SIGHUP}),
                         oracle::ByName());

}  // namespace
