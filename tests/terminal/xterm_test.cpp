// SPDX-License-Identifier: MIT
// The program in a real terminal emulator, as a person meets it: xterm on a virtual X server of
// the test's own, keys and mouse buttons sent as X events. A shell script in the xterm notes the
// terminal's mode before and after the run, the exit status, and then, once the test has sent
// all its keys, what the run left unread; xterm's log holds all the run showed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"
#include "x11/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using harness::TempDir;
using x11::tools;

constexpr auto kHangLimit = 30s;
// How long a signal that must not end the wait is given to end it all the same.
constexpr auto kSettle = 700ms;

const char kMouseOn[] = "\x1b[?1000h";
const char kMouseOff[] = "\x1b[?1000l";

// Runs in the xterm: $1 the case's directory, $2 the program, $3 set for mouse reporting.
// After the run the terminal echoes nothing, so that keys sent after the run's end show only in
// what is left unread; Enter becomes a line feed as it arrives, during the run and after it.
const char kSession[] = R"sh(cd "$1" || exit 1
stty -g > mode.before
tty > tty.new && mv tty.new tty
[ -n "$3" ] && printf '\033[?1000h'
cd run && "$2"
status=$?
cd ..
stty -g > mode.after
stty -echo -icanon
[ -n "$3" ] && printf '\033[?1000l'
echo "$status" > status.new && mv status.new status
while [ ! -e read ]; do sleep 0.02; done
stty min 0 time 5
head -c 4096 > unread.new
stty "$(cat mode.before)"
mv unread.new unread
)sh";

// The program's run in an xterm of its own.
class XtermRun {
 public:
  XtermRun(const TempDir& dir, bool mouse) : dir_(dir) {
    harness::write_file(dir.path("session.sh"), kSession);
    std::vector<std::string> command = {
        tools().xterm, "-T", "contatore", "-u8", "-l", "-lf", dir.path("xterm.log"),
        // Alt with a key sends Escape before it, as most terminals do.
        "-xrm", "XTerm*metaSendsEscape: true", "-e", "sh", dir.path("session.sh"), dir.root(),
        CONTATORE_PROGRAM};
    if (mouse) command.push_back("mouse");
    pid_ = harness::spawn(command, dir.root(), dir.path("xterm.out"), -1, {"LC_ALL=C.UTF-8"});
  }
  ~XtermRun() {
    ::close(tty_);
    ::kill(-pid_, SIGKILL);
    harness::wait_for(pid_, 10s);
  }
  XtermRun(const XtermRun&) = delete;
  XtermRun& operator=(const XtermRun&) = delete;

  // The terminal, once the script has named it.
  bool open_terminal() {
    const auto named = [&] { return harness::exists(dir_.path("tty")); };
    if (!harness::eventually(named, kHangLimit)) return false;
    std::string path = harness::read_file(dir_.path("tty"));
    while (!path.empty() && path.back() == '\n') path.pop_back();
    tty_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return tty_ >= 0;
  }
  // No line editing, no echo, no signal keys: the pause has begun.
  bool in_wait_mode() const {
    termios now = {};
    return ::tcgetattr(tty_, &now) == 0 && (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }
  std::size_t readable() const {
    int count = 0;
    return ::ioctl(tty_, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
  }

  bool ended() const { return harness::exists(dir_.path("status")); }
  std::string status() const { return harness::read_file(dir_.path("status")); }
  // What the run left unread, read once every key has been sent.
  std::optional<std::string> unread() const {
    harness::write_file(dir_.path("read"), "");
    if (!harness::eventually([&] { return harness::exists(dir_.path("unread")); }, kHangLimit)) {
      return std::nullopt;
    }
    return harness::read_file(dir_.path("unread"));
  }
  std::string mode_before() const { return harness::read_file(dir_.path("mode.before")); }
  std::string mode_after() const { return harness::read_file(dir_.path("mode.after")); }
  std::string shown() const { return harness::read_file(dir_.path("xterm.log")); }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int tty_ = -1;
};

// The program's own process in the middle of its append to the log.
std::optional<pid_t> appending_process(const std::string& log) {
  std::error_code ignored;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (harness::appending_to(std::stoi(pid), log)) return std::stoi(pid);
  }
  return std::nullopt;
}

// The program's own process, running in the directory given.
std::optional<pid_t> program_process(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path program = fs::canonical(CONTATORE_PROGRAM, ignored);
  const fs::path where = fs::canonical(directory, ignored);
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(process.path() / "exe", ignored) == program &&
        fs::read_symlink(process.path() / "cwd", ignored) == where) {
      return std::stoi(pid);
    }
  }
  return std::nullopt;
}

class Xterm : public x11::XTest {
 protected:
  // Starts the run and waits until the terminal is known and the xterm has the keyboard.
  void start(bool mouse = false) {
    run.emplace(dir, mouse);
    ASSERT_TRUE(run->open_terminal()) << "the xterm never ran its script";
    ASSERT_NO_FATAL_FAILURE(
        send({"search", "--sync", "--onlyvisible", "--name", "contatore", "windowfocus", "--sync",
              "%1", "mousemove", "--window", "%1", "200", "150"}));
  }
  void wait_for_the_pause() {
    ASSERT_TRUE(harness::eventually([&] { return run->in_wait_mode(); }, kHangLimit))
        << "the pause never set the terminal's mode";
  }

  // For what no key can show: a key sent at once could meet the run in the middle of its answer
  // to a signal, in a mode that echoes it. So the run is given time instead.
  void expect_still_waiting(const std::string& what) {
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(run->ended()) << what << " ended the wait";
    EXPECT_TRUE(run->in_wait_mode()) << what << " left the wait mode";
  }

  // Exit status 0, the report and nothing else on the screen, the terminal's mode as it was,
  // and what is left for the shell.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what ended the wait, then what is left
  void expect_clean_end(const std::string& what, const std::string& unread, bool mouse = false,
                        bool keys_after_the_end = false) {
    ASSERT_TRUE(harness::eventually([&] { return run->ended(); }, kHangLimit))
        << what << " did not end the wait";
    EXPECT_EQ(run->status(), "0\n");
    EXPECT_EQ(run->mode_after(), run->mode_before()) << "the terminal's mode was not restored";
    const auto left = run->unread();
    ASSERT_TRUE(left) << "the script never read what was left";
    EXPECT_EQ(*left, unread) << what;
    const std::string shown =
        (mouse ? kMouseOn : "") + oracle::report_on_terminal(1) + (mouse ? kMouseOff : "");
    if (keys_after_the_end) {
      // The run's end and the next key race the shell's own change of mode.
      EXPECT_EQ(run->shown().substr(0, shown.size()), shown) << "something was echoed";
    } else {
      EXPECT_EQ(run->shown(), shown) << "something was echoed";
    }
  }

  TempDir dir;
  std::optional<XtermRun> run;
};

// Keys as xdotool sends them, and what they leave for the shell.
struct KeyCase {
  const char* name;
  std::vector<std::string> keys;  // the arguments of `xdotool key`
  std::string unread;
  // A keyboard layout that has the key. Without it xdotool maps the key for a moment only, and
  // xterm may look the key up before it has seen the new map.
  const char* layout = nullptr;
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class KeysInXterm : public Xterm, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeysInXterm, EndTheWaitAndLeaveWhatFollows) {
  if (GetParam().layout) {
    const auto failure = x11::run_tool({tools().setxkbmap, GetParam().layout});
    ASSERT_FALSE(failure) << *failure;
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_pause());
  std::vector<std::string> action = {"key"};
  action.insert(action.end(), GetParam().keys.begin(), GetParam().keys.end());
  ASSERT_NO_FATAL_FAILURE(send(action));
  expect_clean_end(GetParam().name, GetParam().unread, false, !GetParam().unread.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysInXterm,
    testing::Values(
        KeyCase{"Letter", {"a"}, ""}, KeyCase{"Enter", {"Return"}, ""}, KeyCase{"F1", {"F1"}, ""},
        KeyCase{"CursorUp", {"Up"}, ""}, KeyCase{"AltLetter", {"alt+x"}, ""},
        KeyCase{"CtrlA", {"ctrl+a"}, ""}, KeyCase{"EGrave", {"egrave"}, "", "it"},
        // The next command, its first key 30 ms after the one that ends the wait.
        KeyCase{"LetterThenCommand", {"--delay", "30", "a", "l", "s", "Return"}, "ls\n"},
        KeyCase{"CursorUpThenCommand", {"--delay", "30", "Up", "l", "s", "Return"}, "ls\n"},
        KeyCase{"F1ThenCommand", {"--delay", "30", "F1", "l", "s", "Return"}, "ls\n"},
        KeyCase{"AltLetterThenCommand", {"--delay", "30", "alt+x", "l", "s", "Return"}, "ls\n"},
        KeyCase{"CtrlAThenCommand", {"--delay", "30", "ctrl+a", "l", "s", "Return"}, "ls\n"}),
    oracle::ByName());

TEST_F(Xterm, AModifierAloneDoesNotEndTheWait) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_pause());
  // Had Shift ended the wait, the letter after it would be left for the shell.
  ASSERT_NO_FATAL_FAILURE(send({"key", "Shift_L"}));
  ASSERT_NO_FATAL_FAILURE(send({"key", "a"}));
  expect_clean_end("a letter after Shift", "");
}

// With mouse reporting on, as a full-screen program may leave it, a click sends a report on
// the press and one on the release: neither is a key, and neither is left for the shell.
TEST_F(Xterm, AMouseClickWithReportingOnIsNoKey) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(wait_for_the_pause());
  // Had the click ended the wait, the letter after it would be left for the shell.
  ASSERT_NO_FATAL_FAILURE(send({"click", "1"}));
  ASSERT_NO_FATAL_FAILURE(send({"key", "a"}));
  expect_clean_end("a letter after a click", "", true);
}

// `xterm -e` makes the run's process group lead its session, so the system drops a stop sent to
// it; the wait goes on in its own mode.
TEST_F(Xterm, AStopThatCannotHappenLeavesTheWaitAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_pause());
  const auto pid = program_process(dir.run());
  ASSERT_TRUE(pid) << "the run's process was not found";
  ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
  expect_still_waiting("SIGTSTP");
  ASSERT_NO_FATAL_FAILURE(send({"key", "a"}));
  expect_clean_end("a letter after SIGTSTP", "");
}

// Keys typed while the run logs and counts: the test holds a lock on the log, which keeps the
// run before its record, and stops the run there while the keys arrive. The first key ends the
// pause as it begins; what follows it stays.
struct TypedAhead {
  const char* name;
  std::vector<std::string> keys;  // the arguments of `xdotool key`
  std::size_t bytes;              // what they send
  std::string unread;
  friend std::ostream& operator<<(std::ostream& os, const TypedAhead& c) { return os << c.name; }
};

class KeysTypedAhead : public Xterm, public testing::WithParamInterface<TypedAhead> {};

TEST_P(KeysTypedAhead, EndThePauseAsItBeginsAndTheRestStays) {
  harness::write_file(dir.log(), "");
  const int lock = ::open(dir.log().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock, F_SETLK, &whole), 0);

  ASSERT_NO_FATAL_FAILURE(start());
  // The lock holds the run for about a second. On a loaded machine the xterm and its script can
  // take longer than that to start, and the run is past the lock before the test finds it: then
  // the case cannot be made here (the pseudo-terminal cases of early_keys_test.cpp make it).
  const char kPastTheLock[] =
      "the run was past the lock's second before the test found it: the machine is too loaded";
  struct stat log;
  std::optional<pid_t> appending;
  if (!harness::eventually([&] { return (appending = appending_process(dir.log())); },
                           kHangLimit)) {
    ASSERT_EQ(::fstat(lock, &log), 0);
    ASSERT_GT(log.st_size, 0) << "the run never opened its log";
    GTEST_SKIP() << kPastTheLock;
  }
  ASSERT_EQ(::kill(*appending, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*appending};
  ASSERT_EQ(::fstat(lock, &log), 0);  // not through another descriptor, which would unlock
  if (log.st_size != 0) GTEST_SKIP() << kPastTheLock;

  std::vector<std::string> action = {"key"};
  action.insert(action.end(), GetParam().keys.begin(), GetParam().keys.end());
  ASSERT_NO_FATAL_FAILURE(send(action));
  EXPECT_TRUE(harness::eventually([&] { return run->readable() == GetParam().bytes; }, 10s))
      << "the keys did not reach the input queue as typed; " << run->readable() << " bytes did";
  ::close(lock);
  unlock.fd = -1;
  ::kill(*appending, SIGCONT);
  expect_clean_end(std::string("keys typed during the run: ") + GetParam().name, GetParam().unread);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysTypedAhead,
    testing::Values(TypedAhead{"LetterThenCommand", {"a", "l", "s", "Return"}, 4, "ls\n"},
                    TypedAhead{"F1ThenCursorUp", {"F1", "Up"}, 6, "\x1b[A"},
                    TypedAhead{
                        "CtrlAThenCommand", {"ctrl+a", "m", "a", "k", "e", "Return"}, 6, "make\n"},
                    TypedAhead{"AltLetterThenCommand", {"alt+x", "l", "s", "Return"}, 5, "ls\n"}),
    oracle::ByName());

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  x11::parse_arguments(argc, argv);
  return RUN_ALL_TESTS();
}
