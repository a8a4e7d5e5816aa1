// SPDX-License-Identifier: MIT
// contatore.exe in wine's own console window, as a user meets it: on a virtual X server of the
// test's own, with keys and mouse buttons sent as X events. console_run.exe runs the program in
// that window and reports the console's input mode before and after, when the wait begins, the
// exit status, the key events left unread and the text left on the screen. Keys that X cannot
// type go into the console's input through put_keys.exe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"
#include "x11/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using harness::spawn;
using harness::TempDir;
using harness::wait_for;
using x11::run_tool;
using x11::tools;

// The Windows build: contatore.exe, and console_run.exe and put_keys.exe in tests/.
std::string& windows_dir() {
  static std::string given;
  return given;
}
// wine, which starts put_keys.exe.
std::string& wine() {
  static std::string given = "wine";
  return given;
}

// How long a run may take before it counts as a hang, and how long a key is given to end the
// wait before the wait counts as going on.
constexpr auto kHangLimit = 60s;
constexpr auto kSettle = 700ms;

std::string windows_path(const std::string& path) {
  std::string converted = "Z:" + path;
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  return converted;
}

// One run of contatore.exe in a console window of its own, which console_run.exe reports on.
class ConsoleWindow {
 public:
  // With a go file, the program starts once it exists.
  ConsoleWindow(const TempDir& dir, std::optional<unsigned> mode, const std::string& go = "")
      : status_path_(dir.path("status")) {
    std::vector<std::string> command = {
        tools().wineconsole, windows_dir() + "/tests/console_run.exe", windows_path(status_path_)};
    if (mode) {
      std::ostringstream hex;
      hex << std::hex << *mode;
      command.push_back("--mode=" + hex.str());
    }
    if (!go.empty()) command.push_back("--go=" + windows_path(go));
    command.push_back(windows_path(windows_dir() + "/contatore.exe"));
    pid_ = spawn(command, dir.run(), dir.path("wineconsole.log"));
  }
  ~ConsoleWindow() {
    // Ends whatever is left of the run, the window included, and waits until wine is gone.
    run_tool({tools().wineserver, "-k"});
    if (!wait_for(pid_, 20s)) {
      ::kill(-pid_, SIGKILL);
      wait_for(pid_, 5s);
    }
    run_tool({tools().wineserver, "-w"});
  }
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;

  std::string status() const { return harness::read_file(status_path_); }
  bool reported(const std::string& line) const {
    std::string text(1, '\n');
    text += status();
    return text.find('\n' + line + '\n') != std::string::npos;
  }
  bool ended() const { return reported("end"); }
  bool eventually_reports(const std::string& line, std::chrono::milliseconds within) const {
    return harness::eventually([&] { return reported(line); }, within);
  }

  // The report's lines that start with a word.
  std::vector<std::string> lines(const std::string& word) const {
    std::vector<std::string> found;
    std::istringstream in(status());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(word + " ", 0) == 0) found.push_back(line.substr(word.size() + 1));
      if (line == word) found.push_back("");
    }
    return found;
  }

  // Puts key events into the input of the window's console, in one write (tests/wine/put_keys.cpp).
  std::optional<std::string> put_keys(const std::vector<std::string>& events) const {
    const auto pid = lines("pid");
    if (pid.empty()) return "console_run.exe reported no process id";
    std::vector<std::string> command = {wine(), windows_dir() + "/tests/put_keys.exe", pid[0]};
    command.insert(command.end(), events.begin(), events.end());
    return run_tool(command);
  }

  // Gives the window the keyboard and puts the pointer over it.
  std::optional<std::string> focus() const {
    const std::string name = "console_run";
    std::optional<std::string> failure;
    const bool found = harness::eventually(
        [&] {
          failure = run_tool({tools().xdotool, "search", "--onlyvisible", "--name", name,
                              "windowfocus", "%1", "mousemove", "--window", "%1", "300", "200"});
          return !failure;
        },
        10s);
    if (!found) return "the console window was not found: " + failure.value_or("");
    return std::nullopt;
  }

 private:
  std::string status_path_;
  pid_t pid_ = -1;
};

class Console : public x11::XTest {
 protected:
  void SetUp() override {
    x11::XTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Nothing left over from a test before this one.
    run_tool({tools().wineserver, "-k"});
    run_tool({tools().wineserver, "-w"});
  }

  // Starts a run and waits until its wait has begun and the window has the keyboard.
  void start(std::optional<unsigned> mode = std::nullopt) {
    window.emplace(dir, mode);
    ASSERT_TRUE(window->eventually_reports("waiting", kHangLimit))
        << "the wait never began; the run reported:\n"
        << window->status();
    const auto failure = window->focus();
    ASSERT_FALSE(failure) << *failure;
  }

  // The run ended with exit status 0, showed its report and nothing else, and left the input
  // mode as it found it.
  void expect_clean_end(const std::string& what) {
    ASSERT_TRUE(harness::eventually([&] { return window->ended(); }, kHangLimit))
        << what << " did not end the wait; the run reported:\n"
        << window->status();
    EXPECT_TRUE(window->reported("exit 0")) << window->status();
    const auto modes = window->lines("mode");
    ASSERT_EQ(modes.size(), 2u) << window->status();
    EXPECT_EQ(modes[1], modes[0]) << "the input mode after the run is not the mode before";
    std::string screen;
    for (const auto& line : window->lines("screen")) {
      if (!line.empty()) screen += line + "\n";
    }
    EXPECT_EQ(screen, oracle::report(1, false)) << "the window shows more than the report";
  }

  TempDir dir;
  std::optional<ConsoleWindow> window;
};

// A key, or keys, as xdotool commands, one after another.
struct KeyCase {
  const char* name;
  std::vector<std::vector<std::string>> actions;
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class KeysThatEndTheWait : public Console, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeysThatEndTheWait, EndItWithStatusZeroShowingNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& action : GetParam().actions) ASSERT_NO_FATAL_FAILURE(send(action));
  expect_clean_end(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysThatEndTheWait,
    testing::Values(KeyCase{"Letter", {{"key", "a"}}}, KeyCase{"Enter", {{"key", "Return"}}},
                    KeyCase{"Escape", {{"key", "Escape"}}}, KeyCase{"F1", {{"key", "F1"}}},
                    KeyCase{"CursorUp", {{"key", "Up"}}}, KeyCase{"CtrlC", {{"key", "ctrl+c"}}},
                    KeyCase{"Ctrl2", {{"key", "ctrl+2"}}}),
    oracle::ByName());

// Each case starts on a fresh X server: Num Lock and the other locks are off.
class KeysThatDoNotEndTheWait : public Console, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeysThatDoNotEndTheWait, LeaveItWaitingForTheNextKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& action : GetParam().actions) ASSERT_NO_FATAL_FAILURE(send(action));
  // Time, not a key left over: wine's X driver passes the events on to the console when it
  // will, and once the wait has begun the run holds the console's queue, so nothing shows when
  // a key typed next has reached it, nor whether it stayed there.
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(window->lines("exit").empty())
      << GetParam().name << " ended the wait; the run reported:\n"
      << window->status();
  ASSERT_NO_FATAL_FAILURE(send({"key", "a"}));
  expect_clean_end(std::string("a letter after ") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysThatDoNotEndTheWait,
    testing::Values(
        KeyCase{"Shift", {{"key", "Shift_L"}}}, KeyCase{"Ctrl", {{"key", "Control_L"}}},
        KeyCase{"Alt", {{"key", "Alt_L"}}}, KeyCase{"CapsLock", {{"key", "Caps_Lock"}}},
        KeyCase{"NumLock", {{"key", "Num_Lock"}}}, KeyCase{"ScrollLock", {{"key", "Scroll_Lock"}}},
        KeyCase{"Pause", {{"key", "Pause"}}}, KeyCase{"WindowsKey", {{"key", "Super_L"}}},
        KeyCase{"MenuKey", {{"key", "Menu"}}},
        // xdotool names the keypad keys by their meaning with Num Lock off, and sends the
        // key alone: the X server's Num Lock decides what the console sees.
        KeyCase{"Keypad5WithoutNumLock", {{"key", "KP_Begin"}}},
        KeyCase{"Ctrl1", {{"key", "ctrl+1"}}},
        KeyCase{"AltKeypad1WithNumLock", {{"key", "Num_Lock"}, {"key", "alt+KP_End"}}},
        KeyCase{"AltKeypad1WithoutNumLock", {{"key", "alt+KP_End"}}},
        KeyCase{"AltKeypad8WithoutNumLock", {{"key", "alt+KP_Up"}}},
        KeyCase{"LeftClick", {{"click", "1"}}}, KeyCase{"MiddleClick", {{"click", "2"}}},
        // The window's own menu opens; Escape closes it without reaching the console.
        KeyCase{"RightClick", {{"click", "3"}, {"key", "Escape"}}},
        KeyCase{"WheelUp", {{"click", "4"}}}, KeyCase{"WheelDown", {{"click", "5"}}}),
    oracle::ByName());

// Keys as the console reports them, put into its input by put_keys.exe rather than typed on the X
// server: keys wine's X keymap lacks (F13 to F24, the keypad's separator), and modifiers and Alt
// with a keypad digit event by event. Each is followed in the same write by the letter a, which
// must end the wait if the key did not; what is left unread shows which event ended it.
//
// An event is "+" for a press or "-" for a release, then the virtual-key code, the character and
// the control-key state, in hex. States: 1 and 2 right and left Alt, 8 left Ctrl, 10 Shift,
// 20 Num Lock on, 100 the enhanced-key flag.
struct PutKeyCase {
  const char* name;
  std::vector<std::string> events;
  std::optional<std::size_t> ending;  // the event that ends the wait, if any does
  friend std::ostream& operator<<(std::ostream& os, const PutKeyCase& c) { return os << c.name; }
};

// An event as console_run.exe reports it when left unread: "press 41".
std::string as_unread(const std::string& event) {
  const std::string key = event.substr(1, event.find(':') - 1);
  return (event[0] == '+' ? "press " : "release ") + key;
}

class PutKeys : public Console, public testing::WithParamInterface<PutKeyCase> {};

TEST_P(PutKeys, EndTheWaitAsTheKeyTableSaysAndLeaveTheRestUnread) {
  const PutKeyCase& key = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> events = key.events;
  events.insert(events.end(), {"+41:61", "-41:61"});
  const auto failure = window->put_keys(events);
  ASSERT_FALSE(failure) << *failure;
  expect_clean_end(std::string(key.name) + " or the letter after it");

  // What ended the wait was the key, or else the letter's press.
  const std::size_t ending = key.ending.value_or(key.events.size());
  std::vector<std::string> unread;
  for (std::size_t i = ending + 1; i < events.size(); ++i) unread.push_back(as_unread(events[i]));
  EXPECT_EQ(window->lines("left"), unread)
      << key.name << (key.ending ? " should" : " should not") << " have ended the wait";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PutKeys,
    testing::Values(
        PutKeyCase{"F13", {"+7c", "-7c"}, std::nullopt},
        PutKeyCase{"F24", {"+87", "-87"}, std::nullopt},
        PutKeyCase{"KeypadSeparator", {"+6c:0:20", "-6c:0:20"}, std::nullopt},
        PutKeyCase{"Shift", {"+10:0:10", "-10:0:0"}, std::nullopt},
        // AltGr: left Ctrl, then right Alt with the flag.
        PutKeyCase{"AltGr", {"+11:0:8", "+12:0:109", "-12:0:8", "-11:0:0"}, std::nullopt},
        // Alt held, keypad 1 pressed and let go, Alt let go with the character composed.
        PutKeyCase{"AltKeypad1", {"+12:0:22", "+61:0:22", "-61:0:22", "-12:1:20"}, std::nullopt},
        PutKeyCase{"AltKeypad1WithItsCharacter",
                   {"+12:0:22", "+61:31:22", "-61:31:22", "-12:1:20"},
                   std::nullopt},
        // Without Num Lock, keypad 1 is End without the flag.
        PutKeyCase{
            "AltKeypad1WithoutNumLock", {"+12:0:2", "+23:0:2", "-23:0:2", "-12:1:0"}, std::nullopt},
        // Their neighbours in the table end it.
        PutKeyCase{"F12", {"+7b", "-7b"}, 0},
        PutKeyCase{"KeypadDecimalPoint", {"+6e:0:20", "-6e:0:20"}, 0},
        PutKeyCase{"AltCursorUp", {"+12:0:2", "+26:0:102", "-26:0:102", "-12:0:0"}, 1}),
    oracle::ByName());

// The default mode of a new console, and one the program could not guess.
class InputMode : public Console, public testing::WithParamInterface<std::optional<unsigned>> {};

TEST_P(InputMode, IsTheSameAfterTheRunAsBefore) {
  ASSERT_NO_FATAL_FAILURE(start(GetParam()));
  ASSERT_NO_FATAL_FAILURE(send({"key", "a"}));
  expect_clean_end("a letter");
  if (GetParam()) {
    std::ostringstream hex;
    hex << std::hex << *GetParam();
    EXPECT_EQ(window->lines("mode").front(), hex.str()) << "the mode was not set before the run";
  }
}

// ENABLE_PROCESSED_INPUT, ENABLE_WINDOW_INPUT and ENABLE_MOUSE_INPUT.
INSTANTIATE_TEST_SUITE_P(Modes, InputMode, testing::Values(std::nullopt, 0x19u),
                         [](const auto& info) {
                           return std::string(info.param ? "ProcessedWindowAndMouse" : "Default");
                         });

// The program's own process while it counts: it has the log open for reading, not yet to its end.
std::optional<pid_t> counting_process(const std::string& log, off_t size) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string program = harness::read_file(process.path() / "cmdline").c_str();
    if (!program.ends_with("contatore.exe")) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      if (fs::read_symlink(fd.path(), ignored) != log) continue;
      std::istringstream info(harness::read_file(process.path() / "fdinfo" / fd.path().filename()));
      long long position = -1;
      unsigned long flags = 0;
      for (std::string field, value; info >> field >> value;) {
        if (field == "pos:") position = std::stoll(value);
        if (field == "flags:") flags = std::stoul(value, nullptr, 8);
      }
      if ((flags & O_ACCMODE) == O_RDONLY && position >= 0 && position < size) {
        return std::stoi(pid);
      }
    }
  }
  return std::nullopt;
}

TEST_F(Console, AKeyPressedDuringTheCountEndsTheWaitAsSoonAsItBegins) {
  // A log of 2 GiB of NUL bytes, long enough to count for the run to be caught at it; it takes
  // no disk.
  constexpr off_t kSize = 2LL << 30;
  harness::write_file(dir.log(), "");
  ASSERT_EQ(::truncate(dir.log().c_str(), kSize), 0);
  const std::string log = std::filesystem::canonical(dir.log());
  window.emplace(dir, std::nullopt, dir.path("go"));
  ASSERT_TRUE(window->eventually_reports("ready", kHangLimit)) << window->status();
  const auto failure = window->focus();
  ASSERT_FALSE(failure) << *failure;
  harness::write_file(dir.path("go"), "");

  // The run is held in the middle of its count while the key is pressed, however fast it counts.
  std::optional<pid_t> counting;
  ASSERT_TRUE(
      harness::eventually([&] { return (counting = counting_process(log, kSize)); }, kHangLimit))
      << "the run was never seen counting; the run reported:\n"
      << window->status();
  ASSERT_EQ(::kill(*counting, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*counting};
  ASSERT_NO_FATAL_FAILURE(send({"key", "a"}));
  EXPECT_TRUE(window->eventually_reports("queued", 10s))
      << "the key press never reached the console's input queue";
  ASSERT_FALSE(window->reported("waiting")) << "the wait began while the run was held";
  ::kill(*counting, SIGCONT);

  expect_clean_end("a letter pressed during the count");
  struct stat after;
  ASSERT_EQ(::stat(dir.log().c_str(), &after), 0);
  EXPECT_GT(after.st_size, kSize) << "the run did not use the large log";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  x11::parse_arguments(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (auto v = x11::option(argv[i], "--windows-dir")) windows_dir() = *v;
    if (auto v = x11::option(argv[i], "--wine")) wine() = *v;
    if (auto v = x11::option(argv[i], "--wineprefix")) ::setenv("WINEPREFIX", v->c_str(), 1);
  }
  harness::use_wine_settings();
  return RUN_ALL_TESTS();
}
