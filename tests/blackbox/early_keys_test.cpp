// SPDX-License-Identifier: MIT
// Keys typed while the run is still logging and counting, before its pause has begun. The test
// holds a lock on the log, which keeps the run trying to take it before it writes its record
// (for a second at most), and stops the run there while it types, so that the keys reach the
// terminal before the pause however fast or slow the run is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::chrono_literals;

class EarlyKeys : public testing::Test {
 protected:
  void SetUp() override {
    if (program().windows) GTEST_SKIP() << kWineConsole;
    mode_before = tty.mode();
  }
  void TearDown() override { unlock(); }

  // Starts a run on the terminal, its report on the terminal too, and holds it before it has
  // written anything to the log.
  void start_held() {
    write_file(dir.log(), "");
    lock_ = ::open(dir.log().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_, F_SETLK, &whole), 0);
    job = std::make_unique<Job>(dir,
                                RunOptions{.standard_output = Output::kTerminal, .terminal = &tty});
    ASSERT_TRUE(eventually([&] { return appending_to(job->pid(), dir.log()); }, hang_limit()))
        << "the run never opened its log";
    ASSERT_EQ(::kill(job->pid(), SIGSTOP), 0);
    const auto status = job->next_status(hang_limit());
    ASSERT_TRUE(status && WIFSTOPPED(*status)) << describe(status);
    // Through the lock's own descriptor: closing any other would let the lock go.
    struct stat log;
    ASSERT_EQ(::fstat(lock_, &log), 0);
    ASSERT_EQ(log.st_size, 0) << "the run wrote its record before it was held";
  }

  // Lets the run go on to its record, its count and its pause.
  void let_go() {
    unlock();
    ASSERT_EQ(::kill(job->pid(), SIGCONT), 0);
  }

  void unlock() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

  TempDir dir;
  Pty tty;
  termios mode_before{};
  std::unique_ptr<Job> job;

 private:
  int lock_ = -1;
};

// A key the line editor would echo, swallow or act on, and what stays unread after it.
struct EarlyKey {
  const char* name;
  std::string typed;
  std::string unread;
  friend std::ostream& operator<<(std::ostream& os, const EarlyKey& c) { return os << c.name; }
};

class KeysTypedDuringTheRun : public EarlyKeys, public testing::WithParamInterface<EarlyKey> {};

TEST_P(KeysTypedDuringTheRun, AreNeitherEchoedNorEditedAndEndThePauseAsItBegins) {
  ASSERT_NO_FATAL_FAILURE(start_held());
  tty.type(GetParam().typed);
  // The terminal takes typed bytes in a moment of its own; the case is about that moment.
  ASSERT_TRUE(eventually([&] { return tty.queued_input() == GetParam().typed.size(); }, 2s))
      << "the keys did not reach the input queue as typed; " << tty.queued_input() << " bytes did";
  ASSERT_NO_FATAL_FAILURE(let_go());
  const auto status = job->wait_for_end(hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  // The report, the terminal's line end for it, and nothing else: no echo, no reprinted line.
  EXPECT_EQ(tty.shown(), oracle::report_on_terminal(1));
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
  EXPECT_EQ(tty.unread_input(), GetParam().unread);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysTypedDuringTheRun,
    testing::Values(EarlyKey{"Letter", "a", ""}, EarlyKey{"CursorUp", "\x1b[A", ""},
                    EarlyKey{"Backspace", "\x7f", ""}, EarlyKey{"CtrlU", "\x15", ""},
                    EarlyKey{"CtrlW", "\x17", ""}, EarlyKey{"CtrlV", "\x16", ""},
                    EarlyKey{"CtrlR", "\x12", ""},
                    // Would stop the terminal's output, the report with it.
                    EarlyKey{"CtrlS", "\x13", ""},
                    // The next command, typed ahead; the terminal turns Enter into a line feed
                    // as it arrives.
                    EarlyKey{"LetterThenCommand", "als\r", "ls\n"},
                    EarlyKey{"CtrlUThenCommand", "\x15ls\r", "ls\n"}),
    oracle::ByName());

// Until the pause begins, Ctrl+C and its kin still interrupt a busy run, as from another program;
// the terminal gets back its mode either way.
struct Interruption {
  const char* name;
  std::string typed;  // at the terminal; empty when the signal is sent instead
  int signal;
  friend std::ostream& operator<<(std::ostream& os, const Interruption& c) { return os << c.name; }
};

class InterruptedDuringTheRun : public EarlyKeys,
                                public testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedDuringTheRun, EndsAsTheSignalWouldWithTheModeRestored) {
  ASSERT_NO_FATAL_FAILURE(start_held());
  if (GetParam().typed.empty()) {
    ASSERT_EQ(::kill(job->pid(), GetParam().signal), 0);
  } else {
    tty.type(GetParam().typed);
    ASSERT_TRUE(eventually([&] { return signal_pending(job->pid(), GetParam().signal); }, 2s))
        << "the key sent no signal";
  }
  ASSERT_NO_FATAL_FAILURE(let_go());
  const auto status = job->wait_for_end(hang_limit());
  EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().signal)
      << describe(status);
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
  EXPECT_EQ(tty.unread_input(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedDuringTheRun,
                         testing::Values(Interruption{"CtrlC", "\x03", SIGINT},
                                         Interruption{"CtrlBackslash", "\x1c", SIGQUIT},
                                         Interruption{"Sigterm", "", SIGTERM},
                                         Interruption{"Sighup", "", SIGHUP}),
                         oracle::ByName());

// Ctrl+Z during the run: stopped with the shell's mode back, and quiet again once brought back,
// so that keys typed then still wait for the pause. The lock holds the run before its record
// throughout; a stopped run does not count the time towards giving up on it.
TEST_F(EarlyKeys, SuspendedDuringTheRunItIsQuietAgainOnceBroughtBack) {
  ASSERT_NO_FATAL_FAILURE(start_held());
  ASSERT_EQ(::kill(job->pid(), SIGCONT), 0);
  auto status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFCONTINUED(*status)) << describe(status);
  tty.type("\x1a");
  status = job->next_status(hang_limit());
  ASSERT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTSTP) << describe(status);
  job->take_foreground_back();
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "stopped with the run's mode still set";

  job->give_foreground();
  ASSERT_EQ(::kill(job->pid(), SIGCONT), 0);
  const auto quiet = [&] {
    const termios now = tty.mode();
    return (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_lflag & ISIG) != 0;
  };
  EXPECT_TRUE(eventually(quiet, hang_limit())) << "the run did not take its quiet mode back";
  tty.type("\x1b[B");
  ASSERT_NO_FATAL_FAILURE(let_go());
  status = job->wait_for_end(hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(tty.shown(), oracle::report_on_terminal(1));
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
  EXPECT_EQ(tty.unread_input(), "");
}

}  // namespace
