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

#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::string_literals;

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

// The log is closed before the pause: a run left waiting at its terminal for hours holds no
// descriptor of it, so that nothing keeps another program from moving, cutting or removing it,
// or a file system from being unmounted.
TEST_F(Pause, HoldsNoDescriptorOfTheLogWhileItWaits) {
  if (program().windows) {
    GTEST_SKIP() << "wine's console reads the keys itself: nothing tells when the pause began";
  }
  auto job = start();
  ASSERT_TRUE(eventually([&] { return job->blocked_in_read(); }, hang_limit()))
      << "the pause never read the terminal";
  ASSERT_TRUE(exists(dir.log()));
  EXPECT_FALSE(has_open(job->pid(), dir.log())) << "the log is open during the pause";
  tty.type("a");
  expect_clean_end(*job);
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
