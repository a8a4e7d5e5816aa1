// SPDX-License-Identifier: MIT
// A line on standard error from a helper that runs beside the program, its end as written.
#pragma once

#include <windows.h>

#include <string>

inline void say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}
