// SPDX-License-Identifier: MIT
// Runs a program in this process's console window and reports, line by line into a file, what
// the console tests look at: this process's id (for put_keys.exe), the console's input mode
// before and after, when the program starts, when a key press is queued before the wait, when the
// wait begins (the input mode turns 0), its exit status, the key events it left unread and the
// text left on the screen.
//
//   console_run.exe STATUS-FILE [--mode=HEX] [--go=FILE] PROGRAM
//
// --mode sets the console's input mode before the program starts; with --go the program starts
// once FILE exists. The file is written and
// flushed a line at a time, so that the test can follow it while the program runs.
#include <windows.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FILE* g_status = nullptr;

// A report that cannot be written ends the helper: the test then sees the run never end.
void report(const std::string& line) {
  if (std::fputs((line + "\n").c_str(), g_status) < 0 || std::fflush(g_status) != 0) {
    std::exit(3);
  }
}

std::string hex(DWORD value) {
  char text[16];
  const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  return std::string(text, end);
}

// The screen's lines, without their trailing blanks, up to the last one that holds anything.
void report_screen(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(screen, &info)) {
    report("screen unreadable");
    return;
  }
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::string line(static_cast<std::size_t>(info.dwSize.X), ' ');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterA(screen, line.data(), static_cast<DWORD>(line.size()), {0, y},
                                  &got);
    line.resize(got);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    report("screen " + line);
  }
}

// Whether a key press waits in the console's input queue, which is left as it is.
bool key_press_queued(HANDLE input) {
  INPUT_RECORD records[16];
  DWORD got = 0;
  if (!::PeekConsoleInputA(input, records, 16, &got)) return false;
  for (DWORD i = 0; i < got; ++i) {
    if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) return true;
  }
  return false;
}

// The key events still in the console's input queue, taken out one by one: "left press 41".
void report_unread_keys(HANDLE input) {
  DWORD count = 0;
  if (!::GetNumberOfConsoleInputEvents(input, &count)) {
    report("error GetNumberOfConsoleInputEvents " + hex(::GetLastError()));
    return;
  }
  for (; count > 0; --count) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!::ReadConsoleInputA(input, &record, 1, &got) || got != 1) return;
    if (record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    report(std::string(key.bKeyDown ? "left press " : "left release ") + hex(key.wVirtualKeyCode));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_status = std::fopen(argv[1], "wb");
  if (g_status == nullptr) return 2;
  report("pid " + std::to_string(::GetCurrentProcessId()));
  int next = 2;
  const HANDLE input =
      ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  const HANDLE screen =
      ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (std::strncmp(argv[next], "--mode=", 7) == 0) {
    const DWORD mode = std::strtoul(argv[next] + 7, nullptr, 16);
    if (!::SetConsoleMode(input, mode)) report("error SetConsoleMode " + hex(::GetLastError()));
    ++next;
  }
  const char* go = nullptr;
  if (next < argc && std::strncmp(argv[next], "--go=", 5) == 0) go = argv[next++] + 5;
  if (next >= argc) return 2;
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) {
    report("error GetConsoleMode " + hex(::GetLastError()));
    return 2;
  }
  report("mode " + hex(mode));
  if (go != nullptr) {
    report("ready");
    while (::GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES) ::Sleep(5);
  }

  std::string command = std::string("\"") + argv[next] + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    report("error CreateProcess " + hex(::GetLastError()));
    return 2;
  }
  report("started");
  // The wait sets the input mode to 0; nothing else in the run touches it.
  bool waiting = false;
  bool queued = false;
  while (::WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
    DWORD now;
    if (!waiting && ::GetConsoleMode(input, &now) && now == 0) {
      waiting = true;
      report("waiting");
    }
    if (!waiting && !queued && key_press_queued(input)) {
      queued = true;
      report("queued");
    }
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  report("exit " + std::to_string(status));
  DWORD after = 0;
  ::GetConsoleMode(input, &after);
  report("mode " + hex(after));
  report_unread_keys(input);
  report_screen(screen);
  report("end");
  return 0;
}
