// SPDX-License-Identifier: MIT
// The pause, at a pseudo-terminal of the test's own that is the program's controlling terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::string_literals;

const char kWineConsole[] =
    "wine draws its own console on the terminal: it echoes nothing of the program's, but sets "
    "the terminal's mode for its whole life and redraws the screen";

const char kWineSuspends[] =
    "wine leaves Ctrl+Z to the terminal, which suspends the whole wine process with it";

// Standard input as a named pipe whose both ends the test holds: the bytes put in it stay there
// until someone reads them, so what is left after a run shows what the run took.
class HeldPipe {
 public:
  HeldPipe(const TempDir& dir, const std::string& bytes) : path_(dir.path("input.fifo")) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // opens without a reader
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~HeldPipe() { ::close(fd_); }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  const std::string& path() const { return path_; }
  // What no one has read yet.
  std::string unread() const {
    std::string bytes;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    return bytes;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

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
  // Nothing is typed, so only time can show that the run goes on waiting.
  EXPECT_TRUE(job->still_running_after(500ms)) << "the pause did not wait";
  tty.type("a");
  expect_clean_end(*job);
  if (!program().windows) {
    EXPECT_EQ(job->standard_output(), report(1));
  }
}

// A run that took its key from standard input would end before the key typed, and leave it.
TEST_F(Pause, WaitsAtTheTerminalWhenStandardInputHasInput) {
  std::optional<HeldPipe> input;
  if (!program().windows) input.emplace(dir, "x\ny\n");  // wine's standard input is the terminal
  auto job = start({.standard_input = input ? input->path() : ""});
  tty.type("\r");
  expect_clean_end(*job);
  EXPECT_EQ(tty.unread_input(), "") << "the pause did not take its key at the terminal";
  if (input) {
    EXPECT_EQ(input->unread(), "x\ny\n") << "the pause read standard input";
  }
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
    oracle::ByName());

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
  const int sent = kill(job->pid(), GetParam());
  if (sent != 0 && errno == EINVAL && program().emulated) {
    GTEST_SKIP() << "qemu-user has no host signal to carry signal " << GetParam()
                 << " to the program";
  }
  ASSERT_EQ(sent, 0);
  const auto status = job->wait_for_end(hang_limit());
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam())
      << describe(status);
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
}

// Every signal that ends a process by default and can be caught, as another program sends it.
INSTANTIATE_TEST_SUITE_P(Signals, SignalsDuringThePause,
                         testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,
                                         SIGRTMIN, SIGRTMAX),
                         [](const auto& info) {
                           const char* name = sigabbrev_np(info.param);
                           return name ? std::string(name) : "RT" + std::to_string(info.param);
                         });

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
  tty.type("a");
  expect_clean_end(*job);
  EXPECT_EQ(tty.unread_input(), "") << "the run ended before the key";
}

// Job control, with the test as the shell: the program is a job in a process group of its own,
// and only the terminal's foreground group may change the terminal's mode.
class JobControl : public Pause {
 protected:
  void SetUp() override {
    if (program().windows) GTEST_SKIP() << kWineConsole;
    mode_before = tty.mode();
  }

  // Started as `contatore &`: it stops once it reads, the terminal left as it was.
  std::unique_ptr<Job> start_in_the_background(std::vector<int> ignored = {}) {
    auto job = std::make_unique<Job>(
        dir, on_terminal({.background = true, .ignored_signals = std::move(ignored)}));
    const auto status = job->next_status(hang_limit());
    EXPECT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTTIN) << describe(status);
    EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the mode changed in the background";
    return job;
  }

  // `fg`: the job's group gets the terminal, then the job is continued. The caller types the
  // key that ends the wait, and finds it read only when the run waited for it.
  void bring_to_the_foreground(Job& job) {
    job.give_foreground();
    ASSERT_EQ(kill(job.pid(), SIGCONT), 0);
    const auto status = job.next_status(hang_limit());
    ASSERT_TRUE(status && WIFCONTINUED(*status)) << describe(status);
    EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
        << "the wait mode was not set in the foreground";
  }
};

// With SIGTTOU ignored, nothing but the program's own care keeps it off the shell's terminal.
struct BackgroundCase {
  const char* name;
  std::vector<int> ignored;
  friend std::ostream& operator<<(std::ostream& os, const BackgroundCase& c) {
    return os << c.name;
  }
};

class StartedInTheBackground : public JobControl,
                               public testing::WithParamInterface<BackgroundCase> {};

TEST_P(StartedInTheBackground, WaitsStoppedAndSetsItsModeOnlyInTheForeground) {
  auto job = start_in_the_background(GetParam().ignored);
  if (HasFailure()) return;
  bring_to_the_foreground(*job);
  tty.type("a");
  expect_clean_end(*job);
  EXPECT_EQ(tty.unread_input(), "");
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

class StoppedAndBroughtBack : public JobControl, public testing::WithParamInterface<StopCase> {};

TEST_P(StoppedAndBroughtBack, WaitsInItsModeAgainAndLeavesTheShellsModeAtTheEnd) {
  auto job = start();
  ASSERT_EQ(kill(job->pid(), GetParam().signal), 0);
  const auto status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
  job->take_foreground_back();
  if (GetParam().shell_resets_the_mode) tty.set_mode(mode_before);
  bring_to_the_foreground(*job);
  tty.type("a");
  expect_clean_end(*job);
  EXPECT_EQ(tty.unread_input(), "") << "the run ended before the key";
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

class StoppedAndKilled : public JobControl, public testing::WithParamInterface<KillCase> {};

TEST_P(StoppedAndKilled, EndsAsTheSignalWouldOnceContinued) {
  const KillCase& c = GetParam();
  std::unique_ptr<Job> job;
  if (c.background) {
    job = start_in_the_background();
  } else {
    job = start();
    ASSERT_EQ(kill(job->pid(), SIGTSTP), 0);
    const auto status = job->next_status(hang_limit());
    ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
    job->take_foreground_back();
  }
  if (HasFailure()) return;
  termios shell_mode = mode_before;  // as a shell's line editor has it at the prompt
  shell_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tty.set_mode(shell_mode);
  ASSERT_EQ(kill(job->pid(), c.signal), 0);
  ASSERT_EQ(kill(job->pid(), SIGCONT), 0);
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

// Input settings of the terminal that would drop a key or make two of it: the wait mode turns
// them off, and the terminal gets them back afterwards.
struct InputCase {
  const char* name;
  tcflag_t set;
  tcflag_t cleared;
  std::string key;
  friend std::ostream& operator<<(std::ostream& os, const InputCase& c) { return os << c.name; }
};

class InputTranslations : public Pause, public testing::WithParamInterface<InputCase> {};

TEST_P(InputTranslations, NeitherHideNorDoubleTheKey) {
  if (program().windows) GTEST_SKIP() << kWineConsole;
  termios mode = tty.mode();
  mode.c_iflag |= GetParam().set;
  mode.c_iflag &= ~GetParam().cleared;
  tty.set_mode(mode);
  auto job = start();
  tty.type(GetParam().key);
  expect_clean_end(*job);
  EXPECT_EQ(tty.unread_input(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, InputTranslations,
                         testing::Values(InputCase{"IgncrWithEnter", IGNCR, 0, "\r"},
                                         InputCase{"ParmrkWithByteFF", PARMRK, ISTRIP, "\xff"}),
                         oracle::ByName());

TEST(NoTerminal, TheWaitEndsAtOnceWithoutTakingStandardInput) {
  TempDir dir;
  const HeldPipe input(dir, "x\n");
  const RunResult result = run(dir, {.standard_input = input.path()});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(1));
  EXPECT_EQ(input.unread(), "x\n") << "the run read standard input";
}

}  // namespace
