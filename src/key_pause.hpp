// The pause at the end of a run: one key press at the console, nothing echoed.
#pragma once

namespace contatore {

// Waits until one key is pressed at the console, which is not standard input. Returns at once
// when there is no console or its mode cannot be read or set; the mode is restored on the way out.
void wait_for_key();

}  // namespace contatore
