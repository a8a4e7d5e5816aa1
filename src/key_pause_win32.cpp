// The pause at the Windows console: its own input device, read one event at a time.
#include <windows.h>

#include "key_event.hpp"
#include "key_pause.hpp"

namespace contatore {

// The console queues key events from the start and echoes none until someone reads it cooked.
QuietConsole::QuietConsole() = default;
QuietConsole::~QuietConsole() = default;

void wait_for_key() {
  const HANDLE console =
      ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;  // no console
  DWORD saved;
  // Mode 0: no line editing, no echo, Ctrl+C is a key, no mouse or window events.
  if (::GetConsoleMode(console, &saved) && ::SetConsoleMode(console, 0)) {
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
    ::SetConsoleMode(console, saved);
  }
  ::CloseHandle(console);
}

}  // namespace contatore
