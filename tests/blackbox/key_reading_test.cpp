// SPDX-License-Identifier: MIT
// How the pause reads its one key at a pseudo-terminal of the test's own: the key and nothing
// after it, whether the next key was typed ahead or comes a moment later; reports of the mouse,
// of the focus and of key releases skipped; a paste as one key.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;

void sleep_for(std::chrono::milliseconds time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
  timespec pause = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// What the terminal holds of bytes typed while it was in a mode that maps a carriage return to
// a line feed, as a terminal's line discipline does on its way in.
std::string as_queued(std::string bytes) {
  for (char& c : bytes) {
    if (c == '\r') c = '\n';
  }
  return bytes;
}

class KeyReading : public testing::Test {
 protected:
  void SetUp() override {
    if (program().windows) GTEST_SKIP() << kWineConsole;
    mode_before = tty.mode();
  }

  // Starts a run on the terminal and waits until its pause reads, so that what is typed then is
  // not typed ahead.
  std::unique_ptr<Job> start() {
    auto job = std::make_unique<Job>(dir, RunOptions{.terminal = &tty});
    EXPECT_TRUE(eventually([&] { return tty.in_wait_mode(); }, hang_limit()))
        << "the pause never set the terminal's mode";
    EXPECT_TRUE(eventually([&] { return job->blocked_in_read(); }, hang_limit()))
        << "the pause never read the terminal";
    return job;
  }

  // Types bytes as a terminal writes one key or report, and waits until the program has read
  // them all and waits for what comes next, or has ended: what is typed from then on comes
  // later, in a write of its own, and is never typed ahead of them.
  void type_and_wait_until_read(Job& job, const std::string& bytes) {
    const unsigned long long read_before = job.bytes_read();
    tty.type(bytes);
    EXPECT_TRUE(eventually([&] { return job.has_read_and_waits(read_before + bytes.size()); },
                           hang_limit()))
        << testing::PrintToString(bytes) << " was never read";
  }

  // The run ended with exit status 0 and gave the terminal its mode back; what it left unread.
  std::string end_and_unread(Job& job) {
    const auto status = job.wait_for_end(hang_limit());
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
    std::string unread = tty.unread_input();
    tty.set_mode(mode_before);  // for the next run
    return unread;
  }

  TempDir dir;
  Pty tty;
  termios mode_before{};
};

struct KeyCase {
  const char* name;
  std::string bytes;
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

// What a person types next at the shell: a command, a whole line, a cursor key.
const char* const kNextKeys[] = {"ls\r", "make test && git push\r", "\x1b[A"};

class NextKeyLater : public KeyReading, public testing::WithParamInterface<KeyCase> {};

TEST_P(NextKeyLater, TypedAMomentAfterTheKeyStaysQueued) {
  for (const std::string next : kNextKeys) {
    auto job = start();
    type_and_wait_until_read(*job, GetParam().bytes);
    tty.type(next);
    EXPECT_EQ(end_and_unread(*job), as_queued(next)) << "then " << testing::PrintToString(next);
  }
}

class NextKeyTypedAhead : public KeyReading, public testing::WithParamInterface<KeyCase> {};

TEST_P(NextKeyTypedAhead, StaysQueued) {
  for (const std::string next : kNextKeys) {
    tty.type(GetParam().bytes + next);  // while the run was still going on
    tty.shown();                        // the terminal echoed it, before the program ran
    Job job(dir, RunOptions{.terminal = &tty});
    EXPECT_EQ(end_and_unread(job), as_queued(next)) << "then " << testing::PrintToString(next);
  }
}

std::vector<KeyCase> keys() {
  return {
      {"Letter", "a"},
      {"Enter", "\r"},
      {"F1", "\x1bOP"},
      {"CursorUp", "\x1b[A"},
      {"ShiftF5", "\x1b[15;2~"},
      {"AltX", "\x1bx"},
      {"CtrlA", "\x01"},
      {"CtrlB", "\x02"},
      {"CtrlG", "\x07"},
      {"EAcute", "\xc3\xa9"},
      {"KeyOfTheKeyboardProtocol", "\x1b[97;5u"},
  };
}

constexpr oracle::ByName kName{};

INSTANTIATE_TEST_SUITE_P(Keys, NextKeyTypedAhead, testing::ValuesIn(keys()), kName);
INSTANTIATE_TEST_SUITE_P(Keys, NextKeyLater, testing::ValuesIn(keys()), kName);
// Typed ahead, these two and the key behind them make one key as a terminal sends it: Escape
// and a character are Alt with it, NUL and a byte a PC console's key.
INSTANTIATE_TEST_SUITE_P(KeysThatGoOnTypedAhead, NextKeyLater,
                         testing::Values(KeyCase{"Escape", "\x1b"},
                                         KeyCase{"NulAndScanCode", std::string("\0;", 2)}),
                         kName);

// A key that some old terminal's longer key starts with, and the next command in the same
// write, as a terminal multiplexer (`tmux send-keys C-a l s Enter`), a script or a slow link
// hands keys on: the key ends the wait, and the command is left whole for the shell.
class NextCommandInTheSameWrite : public KeyReading, public testing::WithParamInterface<KeyCase> {};

TEST_P(NextCommandInTheSameWrite, StaysQueued) {
  const std::string commands[] = {"ls\r",
                                  "pwd\r",
                                  "\x1b[A",
                                  "ls -l\r",
                                  "echo hello world\r",
                                  "make test && git push origin main --force\r"};
  for (const std::string& command : commands) {
    auto job = start();
    tty.type(GetParam().bytes + command);
    EXPECT_EQ(end_and_unread(*job), as_queued(command))
        << "after " << testing::PrintToString(GetParam().bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LeadIns, NextCommandInTheSameWrite,
    testing::Values(KeyCase{"CtrlA", "\x01"}, KeyCase{"CtrlB", "\x02"}, KeyCase{"CtrlG", "\x07"},
                    KeyCase{"CtrlS", "\x13"}, KeyCase{"CtrlV", "\x16"}, KeyCase{"CtrlY", "\x19"},
                    KeyCase{"CtrlZ", "\x1a"}, KeyCase{"CtrlBackslash", "\x1c"},
                    KeyCase{"CtrlCaret", "\x1e"}, KeyCase{"CtrlSpace", std::string(1, '\0')},
                    KeyCase{"AltA",
                            "\x1b"
                            "a"},
                    KeyCase{"AltN", "\x1bN"}, KeyCase{"AltExclamation", "\x1b!"},
                    KeyCase{"F1", "\x1bOP"}, KeyCase{"KeyOfTheKeyboardProtocol", "\x1b[1u"}),
    kName);

// An old terminal's longer key, sent alone in one write, is one key: nothing of it is left.
TEST_F(KeyReading, AnOldKeyAloneInItsWriteIsOneKey) {
  for (const std::string& key :
       std::vector<std::string>{"\x01@\r", "\x1b!a\r", "\x1bOP1", std::string("\0;", 2)}) {
    auto job = start();
    tty.type(key);
    EXPECT_EQ(end_and_unread(*job), "") << testing::PrintToString(key);
  }
}

// Reports a terminal sends in modes another program left on: each is read whole and the wait
// goes on, until the key typed after them, which ends it with nothing left.
struct ReportCase {
  const char* name;
  std::vector<std::string> writes;  // each as the terminal writes it
  friend std::ostream& operator<<(std::ostream& os, const ReportCase& c) { return os << c.name; }
};

class Reports : public KeyReading, public testing::WithParamInterface<ReportCase> {};

TEST_P(Reports, AreReadWholeAndDoNotEndTheWait) {
  auto job = start();
  for (const std::string& report : GetParam().writes) type_and_wait_until_read(*job, report);
  tty.type("q");
  EXPECT_EQ(end_and_unread(*job), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Reports,
    testing::Values(ReportCase{"MouseClick", {"\x1b[M !!", "\x1b[M#!!"}},
                    ReportCase{"MouseClickInDecimal", {"\x1b[<0;10;3M", "\x1b[<0;10;3m"}},
                    ReportCase{"MouseClickOfAnotherTerminal", {"\x1b[32;10;3M", "\x1b[35;10;3M"}},
                    ReportCase{"FocusChange", {"\x1b[O", "\x1b[I"}},
                    ReportCase{"ShiftAloneWithReleases", {"\x1b[57441;2u", "\x1b[57441;2:3u"}},
                    ReportCase{"ReleaseOfTheKeyBefore", {"\x1b[13;1:3u", "\x1b[1;1:3A"}}),
    oracle::ByName());

TEST_F(KeyReading, APasteIsOneKeyAndNoneOfItRunsAtTheShell) {
  auto job = start();
  type_and_wait_until_read(*job, "\x1b[200~rm -rf build\rls\r");
  type_and_wait_until_read(*job, "exit\r\x1b[201~");  // a long paste's rest, in a second write
  tty.type("ls\r");
  EXPECT_EQ(end_and_unread(*job), "ls\n");
}

// A paste longer than any buffer of the reader, written as fast as the run reads it: one key to
// its end marker, and the run ends as soon as it has read the marker. Nothing of the paste is
// left for the shell, only the command typed after it. (bench/paste_memory measures the run's
// memory.) CTest runs the suites whose name ends in Timing alone.
class PasteTiming : public KeyReading, public testing::WithParamInterface<std::size_t> {};

TEST_P(PasteTiming, OfAnyLengthIsOneKeyAndTheRunEndsAtItsEndMarker) {
  // The reader takes a paste six bytes at a time, the most it may read without passing the end
  // marker: under an emulator, 64 MiB of it would take many minutes.
  if (program().emulated && GetParam() > (std::size_t{8} << 20)) {
    GTEST_SKIP() << "too slow under an emulator; the 2 MiB case runs";
  }
  std::string paste = "\x1b[200~";
  const std::string line = "echo a \x1b[20 \x1b[201\r";  // starts of the end marker
  while (paste.size() < GetParam()) paste += line;
  // As long as a paste may take to read on a slow machine, a sanitized build's included: a hang
  // limit for each 8 MiB.
  const auto typing_limit = hang_limit() * (1 + GetParam() / (std::size_t{8} << 20));
  auto job = start();
  // Done once the run has read all but what the terminal buffers.
  ASSERT_EQ(tty.type_within(paste + "\x1b[201~", typing_limit), paste.size() + 6)
      << "the run stopped reading the paste";
  const auto marker_written = std::chrono::steady_clock::now();
  ASSERT_FALSE(job->still_running_after(std::chrono::milliseconds(500)))
      << "the run had not ended half a second after the end marker";
  const auto ended = std::chrono::steady_clock::now() - marker_written;
  tty.type("ls\r");
  EXPECT_EQ(end_and_unread(*job), "ls\n");
  std::printf(
      "%zu MiB: the run ended %lld ms after the end marker was written\n", GetParam() >> 20,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PasteTiming,
                         testing::Values(std::size_t{2} << 20, std::size_t{64} << 20),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param >> 20) + "MiB";
                         });

// Cases that rest on how long things take, which a loaded machine can stretch: CTest runs each
// test of a suite whose name ends in Timing alone (RUN_SERIAL).
class KeyTiming : public KeyReading {};

// A long paste as a terminal multiplexer hands it on: in bursts, each some time after the one
// before, longer than the bytes of one key take. The pause takes the whole paste, and the key
// typed after its end marker is left for the shell.
TEST_F(KeyTiming, APasteThatComesInBurstsIsOneKey) {
  auto job = start();
  constexpr int kBursts = 6;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::string lines = burst == 0 ? "\x1b[200~" : "";
    for (int line = 0; line < 200; ++line) lines += "echo P" + std::to_string(burst) + "\r";
    if (burst == kBursts - 1) lines += "\x1b[201~";
    tty.type(lines);
    sleep_for(std::chrono::milliseconds(200));
  }
  tty.type("ls\r");
  EXPECT_EQ(end_and_unread(*job), "ls\n");
}

// A slow link (a serial line, ssh over a bad connection) can hold back the rest of a key that
// has begun: its last bytes 60 ms late still belong to it, and nothing of it is left for the
// shell. (Escape alone is whole once a byte comes on its own after it: that is the next key.)
TEST_F(KeyTiming, TheRestOfAKeySixtyMillisecondsLateIsStillPartOfIt) {
  constexpr auto kGap = std::chrono::milliseconds(60);
  // The gap the pause saw is at most the one measured here; a machine that held the test back
  // far past it has tried a different case, and the run is tried again.
  constexpr auto kGapTooLate = std::chrono::milliseconds(90);
  const std::pair<std::string, std::string> kSplitKeys[] = {
      {"\x1b[", "A"},     // cursor up
      {"\x1bO", "P"},     // F1
      {"\x1b[1;5", "C"},  // Ctrl+Right
      {"\xc3", "\xa9"},   // e acute in UTF-8
  };
  for (const auto& [first, rest] : kSplitKeys) {
    bool tried = false;
    for (int attempt = 0; attempt < 3 && !tried; ++attempt) {
      auto job = start();
      const unsigned long long read_before = job->bytes_read();
      const auto typed = std::chrono::steady_clock::now();
      tty.type(first);
      sleep_for(kGap);
      tty.type(rest);
      const auto gap = std::chrono::steady_clock::now() - typed;
      // Then the next key, once the pause has read the key's bytes or has ended.
      const auto all = read_before + first.size() + rest.size();
      EXPECT_TRUE(eventually([&] { return job->has_read_and_waits(all); }, hang_limit()));
      tty.type("ls\r");
      const std::string unread = end_and_unread(*job);
      if (gap > kGapTooLate) continue;
      tried = true;
      EXPECT_EQ(unread, "ls\n") << testing::PrintToString(first) << " then "
                                << testing::PrintToString(rest) << " were read as two keys";
    }
    if (!tried) {
      ADD_FAILURE() << "the machine held the test back past " << kGapTooLate.count()
                    << " ms between the bytes of a key, three times";
    }
  }
}

// Escape alone ends the wait once the hold for the rest of a key is over: a person pressing it
// sees the run end at once, not after a pause they would notice.
TEST_F(KeyTiming, EscapeAloneEndsTheWaitSoon) {
  // The hold is 100 ms; the run then restores the terminal and exits.
  constexpr auto kBound = std::chrono::milliseconds(300);
  auto job = start();
  const auto typed = std::chrono::steady_clock::now();
  tty.type("\x1b");
  const auto status = job->wait_for_end(hang_limit());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - typed);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_LT(took, kBound) << "Escape ended the wait after " << took.count() << " ms";
  EXPECT_TRUE(same_mode(tty.mode(), mode_before)) << "the terminal's mode was not restored";
  EXPECT_EQ(tty.unread_input(), "");
  tty.set_mode(mode_before);
}

// Escape alone waits for the rest of an escape sequence on one deadline, however often a signal
// interrupts the wait (here SIGCONT, as a job control shell sends it).
TEST_F(KeyTiming, EscapeAloneEndsTheWaitUnderAStreamOfSignals) {
  auto job = start();
  tty.type("\x1b");
  bool ended = false;
  // A hundred times the time Escape waits: with the wait started over at each signal, it would
  // last as long as the signals do.
  for (int sent = 0; sent < 1000 && !ended; ++sent) {
    // Once the run has ended, its shell may have reaped it before it tells the test so.
    ASSERT_TRUE(kill(job->pid(), SIGCONT) == 0 || errno == ESRCH) << std::strerror(errno);
    ended = !job->still_running_after(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "Escape did not end the wait while the signals came";
  EXPECT_EQ(end_and_unread(*job), "");
}

}  // namespace
