// SPDX-License-Identifier: MIT
// Puts key events into the input of another process's console, as the keyboard would, for the
// keys that a virtual X server cannot type (F13 to F24, the keypad's separator) and for events of
// an exact make (a modifier's own flags, Alt with a keypad digit as the console reports it).
//
//   put_keys.exe PID EVENT...
//
// PID is a process of that console. Each EVENT is "+" for a press or "-" for a release, then the
// virtual-key code, the character and the control-key state, in hex: "+7c", "-41:61",
// "+61:31:22". The events go into the console's input queue in one write, in the order given,
// so that nothing can come between them. Exits 0 once they are queued; on a failure, says which
// call failed on standard error and exits 2.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "say.hpp"

namespace {

// The next hex field of an event, after the separator; 0 when the event ends first.
unsigned long field(const char*& text) {
  if (*text != ':') return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text + 1, &end, 16);
  text = end;
  return value;
}

bool parse(const char* text, INPUT_RECORD& record) {
  if (*text != '+' && *text != '-') return false;
  KEY_EVENT_RECORD& key = record.Event.KeyEvent;
  record.EventType = KEY_EVENT;
  key.bKeyDown = *text == '+' ? TRUE : FALSE;
  key.wRepeatCount = 1;
  char* end = nullptr;
  key.wVirtualKeyCode = static_cast<WORD>(std::strtoul(text + 1, &end, 16));
  if (end == text + 1) return false;
  text = end;
  key.uChar.AsciiChar = static_cast<CHAR>(field(text));
  key.dwControlKeyState = field(text);
  key.wVirtualScanCode = static_cast<WORD>(::MapVirtualKeyA(key.wVirtualKeyCode, MAPVK_VK_TO_VSC));
  return *text == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<INPUT_RECORD> records(static_cast<std::size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) {
    if (!parse(argv[i], records[static_cast<std::size_t>(i - 2)])) {
      say(std::string("not an event: ") + argv[i]);
      return 2;
    }
  }
  // Whatever console wine gave this process is let go first: a process has one at most.
  ::FreeConsole();
  if (!::AttachConsole(std::strtoul(argv[1], nullptr, 10))) {
    say("AttachConsole failed: " + std::to_string(::GetLastError()));
    return 2;
  }
  const HANDLE input =
      ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    say("cannot open CONIN$: " + std::to_string(::GetLastError()));
    return 2;
  }
  DWORD written = 0;
  if (!::WriteConsoleInputA(input, records.data(), static_cast<DWORD>(records.size()), &written) ||
      written != records.size()) {
    say("WriteConsoleInputA failed: " + std::to_string(::GetLastError()) + ", " +
        std::to_string(written) + " written");
    return 2;
  }
  return 0;
}
