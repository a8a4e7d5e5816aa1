// SPDX-License-Identifier: MIT
// Starts a program the way launchers of background jobs do, in a console of its own that has no
// window, and waits a bounded time for its end.
//
//   start_hidden.exe MILLISECONDS PROGRAM
//
// Exits with the program's exit status; when the program has not ended in time, it is ended,
// "hung" goes to standard error, and the exit status is 124.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "say.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const DWORD limit = std::strtoul(argv[1], nullptr, 10);
  std::string command = std::string("\"") + argv[2] + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    say("CreateProcess failed: " + std::to_string(::GetLastError()));
    return 2;
  }
  if (::WaitForSingleObject(process.hProcess, limit) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 124);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    say("hung");
    return 124;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
