// SPDX-License-Identifier: MIT
// The one way the program holds signals (POSIX): while the log's record is written and synced,
// and while the terminal's mode changes.
#pragma once

#include <signal.h>

namespace contatore {

// Holds every signal that can be held; the mask before goes to *before when asked. Those that
// arrive meanwhile are delivered once the mask is restored, and do what they would have done.
// async-signal-safe: called from the pause's SIGTSTP handler as well as from the run.
inline void block_all_signals(sigset_t* before = nullptr) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, before);
}

}  // namespace contatore
