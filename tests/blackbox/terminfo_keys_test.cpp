// SPDX-License-Identifier: MIT
// Every key string of every terminal in the terminfo database, typed during the pause at a
// pseudo-terminal of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "given_up_keys.hpp"
#include "harness.hpp"
#include "terminfo_keys.hpp"

namespace {

using namespace harness;

// The keys are shared out among this many tests, which the runner runs side by side; each keeps
// a few runs going at once, since most of a run is spent waiting.
constexpr int kShares = 16;
constexpr std::size_t kRunsAtOnce = 4;

// What the terminal leaves unread after the pause has read a key: nothing, unless the key begins
// with a plain key (a printable character, Tab or a line end), which the pause takes alone, or is
// an old key given up, of which it takes the present-day key it starts with.
std::string left_unread(const terminfo::Key& key_string) {
  const std::string key(key_string.bytes);
  std::string rest = oracle::begins_with_plain_key(key) ? key.substr(1)
                     : terminfo::is_given_up(key_string)
                         ? key.substr(terminfo::present_day_part(key))
                         : "";
  for (char& c : rest) {
    if (c == '\r') c = '\n';  // the terminal turns a typed carriage return into a line feed
  }
  return rest;
}

// Two keys of old terminals are also what a present-day terminal reports when it gains or loses
// the focus; the wait takes them whole as reports and goes on until the next key.
bool is_also_a_report(std::string_view key) {
  return key == "\x1b[I" || key == "\x1b[O";
}

struct KeyRun {
  const terminfo::Key* key;
  TempDir dir;
  Pty tty;
  termios mode_before = tty.mode();
  std::unique_ptr<Job> job;
};

class TerminfoKeysAtTheTerminal : public testing::TestWithParam<int> {};

TEST_P(TerminfoKeysAtTheTerminal, EachEndsTheWaitAndLeavesNothingUnread) {
  if (program().windows) {
    GTEST_SKIP() << kWineConsole;
  }
  ASSERT_GE(terminfo::kStrings, 100) << "the terminfo database the tests were built with is empty";
  std::vector<const terminfo::Key*> share;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < terminfo::kDistinct;
       i += kShares) {
    share.push_back(&terminfo::kKeys[i]);
  }
  for (std::size_t first = 0; first < share.size(); first += kRunsAtOnce) {
    std::vector<std::unique_ptr<KeyRun>> runs;
    for (std::size_t i = first; i < share.size() && i < first + kRunsAtOnce; ++i) {
      auto run = std::make_unique<KeyRun>();
      run->key = share[i];
      run->job = std::make_unique<Job>(run->dir, RunOptions{.terminal = &run->tty});
      runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
      ASSERT_TRUE(eventually([&] { return run->tty.in_wait_mode(); }, hang_limit()))
          << "the pause never set the terminal's mode";
      // Sent once the pause reads, as a terminal sends a key: not typed ahead.
      ASSERT_TRUE(eventually([&] { return run->job->blocked_in_read(); }, hang_limit()))
          << "the pause never read the terminal";
      run->tty.type(std::string(run->key->bytes));
      if (is_also_a_report(run->key->bytes)) {
        // The next key is a write of its own: the report reaches the queue and is read first,
        // whole; the key after it ends the wait, and is left unread if the report did.
        ASSERT_TRUE(eventually([&] { return run->tty.queued_input() == 0; }, hang_limit()));
        run->tty.type("a");
      }
    }
    for (auto& run : runs) {
      const std::string key(run->key->bytes);
      const std::string name = testing::PrintToString(key) + " (" + run->key->capability + " of " +
                               run->key->terminal + ")";
      const auto status = run->job->wait_for_end(hang_limit());
      EXPECT_TRUE(exited_with(status, 0)) << name << ": " << describe(status);
      EXPECT_TRUE(same_mode(run->tty.mode(), run->mode_before))
          << name << ": the terminal's mode was not restored";
      EXPECT_EQ(run->tty.unread_input(), left_unread(*run->key)) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, TerminfoKeysAtTheTerminal, testing::Range(0, kShares));

}  // namespace
