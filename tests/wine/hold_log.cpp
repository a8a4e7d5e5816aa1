// SPDX-License-Identifier: MIT
// Holds "registro.txt" of the working directory open without write sharing, as a backup, an
// indexer or a virus scanner does, starts a program meanwhile and lets go of the file after a
// while.
//
//   hold_log.exe [--no-sharing] MILLISECONDS PROGRAM
//   hold_log.exe [--no-sharing] --until=FILE PROGRAM
//
// With --until, the file is let go once FILE exists, or after a minute. With --no-sharing,
// nobody may even read it meanwhile.
// The program gets this helper's standard output. Standard error tells whether the program
// ended while the file was still held ("ended while held") or only after ("released", then
// "ended"). Exits with the program's exit status; a program that has not ended a minute after the
// file was let go is ended, and the status is then 124.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "say.hpp"

namespace {

HANDLE inheritable(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  const bool no_sharing = argc == 4 && std::string(argv[1]) == "--no-sharing";
  if (argc != (no_sharing ? 4 : 3)) return 2;
  const std::string hold = argv[argc - 2];
  const std::string until = "--until=";
  // Others may read it, nobody may write it; or nobody may do either.
  const HANDLE log = ::CreateFileA("registro.txt", GENERIC_READ, no_sharing ? 0 : FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) {
    say("cannot open registro.txt: " + std::to_string(::GetLastError()));
    return 2;
  }
  std::string command = std::string("\"") + argv[argc - 1] + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    say("CreateProcess failed: " + std::to_string(::GetLastError()));
    return 2;
  }
  bool ended_while_held;
  if (hold.rfind(until, 0) == 0) {
    const std::string go = hold.substr(until.size());
    ended_while_held = false;
    for (int waited = 0; waited < 60'000 && !ended_while_held; waited += 5) {
      if (::GetFileAttributesA(go.c_str()) != INVALID_FILE_ATTRIBUTES) break;
      ended_while_held = ::WaitForSingleObject(process.hProcess, 5) == WAIT_OBJECT_0;
    }
  } else {
    const DWORD milliseconds = std::strtoul(hold.c_str(), nullptr, 10);
    ended_while_held = ::WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0;
  }
  ::CloseHandle(log);
  if (ended_while_held) {
    say("ended while held");
  } else {
    say("released");
    if (::WaitForSingleObject(process.hProcess, 60'000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 124);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    say("ended");
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
