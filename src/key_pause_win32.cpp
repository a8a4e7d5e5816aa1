// SPDX-License-Identifier: MIT
// The pause at the Windows console: its own input device, read one event at a time.
#include <windows.h>

#include "key_event.hpp"
#include "key_pause.hpp"

namespace contatore {

namespace {

// The console and its mode from before the wait, while the wait has them changed.
HANDLE g_console = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
// 1 while the saved mode is still to be given back; whoever takes it first gives it back.
volatile LONG g_mode_changed = 0;

void restore_mode() {
  if (::InterlockedExchange(&g_mode_changed, 0) != 0) ::SetConsoleMode(g_console, g_saved_mode);
}

// Runs on a thread of its own when the process is to end from outside during the wait:
// Ctrl+Break (a signal even in mode 0), the window closed, logoff, shutdown. The mode goes back
// first; the handler after this one then ends the process as it would have.
BOOL WINAPI restore_before_the_end(DWORD) {
  restore_mode();
  return FALSE;
}

}  // namespace

// The console queues key events from the start and echoes none until someone reads it cooked.
QuietConsole::QuietConsole() = default;
QuietConsole::~QuietConsole() = default;

void wait_for_key() {
  // A console with no window (a program started it with CREATE_NO_WINDOW) takes no keys.
  if (::GetConsoleWindow() == nullptr) return;
  const HANDLE console =
      ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;  // no console
  DWORD saved;
  if (::GetConsoleMode(console, &saved)) {
    g_console = console;
    g_saved_mode = saved;
    g_mode_changed = 1;
    const bool handled = ::SetConsoleCtrlHandler(restore_before_the_end, TRUE) != FALSE;
    // Mode 0: no line editing, no echo, Ctrl+C is a key, no mouse or window events.
    if (::SetConsoleMode(console, 0)) {
      for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!::ReadConsoleInputA(console, &record, 1, &got) || got != 1) break;  // ends the wait
        if (record.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        const DWORD state = key.dwControlKeyState;
        const KeyEvent event = {key.bKeyDown != FALSE,
                                key.wVirtualKeyCode,
                                static_cast<unsigned char>(key.uChar.AsciiChar),
                                (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0,
                                (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0,
                                (state & SHIFT_PRESSED) != 0,
                                (state & ENHANCED_KEY) != 0};
        if (key_event_ends_wait(event)) break;
      }
      restore_mode();
    } else {
      g_mode_changed = 0;  // unchanged: nothing to give back
    }
    if (handled) ::SetConsoleCtrlHandler(restore_before_the_end, FALSE);
  }
  ::CloseHandle(console);
}

}  // namespace contatore
