// The pause, at a pseudo-terminal of the test's own that is the program's controlling terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::string_literals;

const char kWineConsole[] =
    "wine draws its own console on the terminal: it echoes nothing of the program's, but sets "
    "the terminal's mode for its whole life and redraws the screen";

const char kWineSuspends[] =
    "wine leaves Ctrl+Z to the terminal, which suspends the whole wine process with it";

class Pause : public testing::Test {
 protected:
  // The options of a run on the test's terminal.
  RunOptions on_terminal(RunOptions options) {
    options.terminal = &tty;
    if (program().windows) {
      // wine builds the console from the terminal it finds on its standard streams.
      options.standard_input = "";
      options.standard_output = Output::kTerminal;
    }
    return options;
  }

  // Starts a run on the terminal and waits until its pause has begun.
  std::unique_ptr<Job> start(RunOptions options = {}) {
    mode_before = tty.mode();
    auto job = std::make_unique<Job>(dir, on_terminal(std::move(options)));
    EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
        << "the pause never set the terminal's mode";
    return job;
  }

  // The pause ended with exit status 0, echoed nothing and left the terminal as it found it.
  void expect_clean_end(Job& job) {
    const auto status = job.wait_for_end(hang_limit());
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    if (program().windows) return;
    EXPECT_EQ(tty.shown(), "") << "something was echoed";
    EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
  }

  TempDir dir;
  Pty tty;
  termios mode_before{};
};

TEST_F(Pause, WaitsForAKeyAtTheTerminal) {
  auto job = start();
  EXPECT_TRUE(job->still_running_after(500ms)) << "the pause did not wait";
  tty.type("a");
  expect_clean_end(*job);
  if (!program().windows) {
    EXPECT_EQ(job->standard_output(), report(1));
  }
}

TEST_F(Pause, WaitsAtTheTerminalWhenStandardInputHasInput) {
  write_file(dir.path("input.txt"), "x\ny\n");
  auto job = start({.standard_input = program().windows ? "" : dir.path("input.txt")});
  EXPECT_TRUE(job->still_running_after(500ms)) << "the pause took standard input for the key";
  tty.type("\r");
  expect_clean_end(*job);
}

// Each key is read whole, to its last byte: nothing of it is left for the shell.
struct KeyCase {
  const char* name;
  std::string bytes;
  const char* not_under_wine = nullptr;  // why the key is not tried with the Windows build
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class KeysAtTheTerminal : public Pause, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeysAtTheTerminal, EndTheWaitAndLeaveNoByteBehind) {
  if (program().windows && GetParam().not_under_wine) GTEST_SKIP() << GetParam().not_under_wine;
  auto job = start();
  tty.type(GetParam().bytes);
  expect_clean_end(*job);
  EXPECT_EQ(tty.unread_input(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysAtTheTerminal,
    testing::Values(KeyCase{"Letter", "a"}, KeyCase{"Enter", "\r"}, KeyCase{"F1", "\x1bOP"},
                    KeyCase{"CtrlC", "\x03"}, KeyCase{"CtrlBackslash", "\x1c"},
                    KeyCase{"CtrlZ", "\x1a", kWineSuspends}, KeyCase{"CtrlS", "\x13"},
                    KeyCase{"CtrlQ", "\x11"}, KeyCase{"CtrlV", "\x16"}, KeyCase{"CtrlD", "\x04"},
                    KeyCase{"Backspace", "\x7f"}, KeyCase{"Escape", "\x1b"},
                    KeyCase{"CursorUp", "\x1b[A"}, KeyCase{"Delete", "\x1b[3~"},
                    KeyCase{"ShiftF5", "\x1b[15;2~"}, KeyCase{"AltX", "\x1bx"},
                    KeyCase{"EAcute", "\xc3\xa9"}, KeyCase{"Euro", "\xe2\x82\xac"},
                    KeyCase{"Emoji", "\xf0\x9f\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pause, KeysTypedAfterTheFirstStayQueued) {
  if (program().windows) GTEST_SKIP() << kWineConsole;
  for (const std::string& keys : {"ab"s, "\x1b[Aq"s, "\xc3\xa9z"s}) {
    auto job = start();
    tty.type(keys);
    expect_clean_end(*job);
    EXPECT_EQ(tty.unread_input(), keys.substr(keys.size() - 1)) << testing::PrintToString(keys);
  }
}

TEST_F(Pause, AKeyTypedBeforeThePauseEndsItAtOnce) {
  mode_before = tty.mode();
  tty.type("q");  // typed while the run was still going on
  tty.shown();    // the terminal echoed it as it was typed, before the program ran
  Job job(dir, on_terminal({}));
  expect_clean_end(job);
  EXPECT_EQ(tty.unread_input(), "");
}

// Another process ends the run during the pause: the terminal is restored, then the signal
// does what it always does.
class SignalsDuringThePause : public Pause, public testing::WithParamInterface<int> {};

TEST_P(SignalsDuringThePause, RestoreTheModeThenEndTheRun) {
  if (program().windows) GTEST_SKIP() << kWineConsole;
  auto job = start();
  ASSERT_EQ(kill(job->pid(), GetParam()), 0);
  const auto status = job->wait_for_end(hang_limit());
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam())
      << describe(status);
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsDuringThePause,
                         testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(Pause, StoppedFromOutsideItRestoresTheModeAndTakesItBackWhenContinued) {
  if (program().windows) GTEST_SKIP() << kWineConsole;
  auto job = start();
  ASSERT_EQ(kill(job->pid(), SIGTSTP), 0);
  auto status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "stopped with the wait mode still set";

  ASSERT_EQ(kill(job->pid(), SIGCONT), 0);
  status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFCONTINUED(*status)) << describe(status);
  EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
      << "the wait mode was not set again";
  EXPECT_TRUE(job->still_running_after(200ms));
  tty.type("a");
  expect_clean_end(*job);
}

TEST(NoTerminal, TheWaitEndsAtOnceWithoutTakingStandardInput) {
  TempDir dir;
  write_file(dir.path("input.txt"), "x\n");
  const RunResult result = run(dir, {.standard_input = dir.path("input.txt")});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(1));
}

}  // namespace
