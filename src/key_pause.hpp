// SPDX-License-Identifier: MIT
// The pause at the end of a run: one key press at the console, nothing echoed.
#pragma once

namespace contatore {

// Holds the console for the key from the start of a run to its end. From then on nothing typed
// there is echoed or edited away, and a key typed before the pause stays queued for it; Ctrl+C
// still interrupts the run until the pause begins. The console gets back the mode it had when
// wait_for_key() ends, or this object does, and on every way out the run can catch: an ending
// signal, a stop. Where the console has no modes to set, this does nothing.
class QuietConsole {
 public:
  QuietConsole();
  // NOLINTNEXTLINE(performance-trivially-destructible): trivial only where there is no mode
  ~QuietConsole();
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
};

// Waits until one key is pressed at the console, which is not standard input. Returns at once
// when there is no console or its mode cannot be read or set; the mode is restored on the way out.
void wait_for_key();

}  // namespace contatore
