// SPDX-License-Identifier: MIT
// The program under test, and starting processes for the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

// The native build, a cross build under its emulator, or contatore.exe under wine
// (--windows=PATH, with --wineprefix=PATH and the wine of --wine=PATH, else wine on PATH).
struct Program {
  std::vector<std::string> command;
  bool windows = false;
  bool emulated = false;
};
const Program& program();
// Why a case at the terminal does not apply to contatore.exe.
inline constexpr char kWineConsole[] =
    "wine draws its own console on the terminal: it reads the keys itself, sets the terminal's "
    "mode for its whole life and redraws the screen";
void parse_arguments(int argc, char** argv);
// Sets wine's settings for the tests (tests/wine/wine.env) in this process's environment.
void use_wine_settings();

// How long a run may take before it counts as a hang.
std::chrono::milliseconds hang_limit();

// An ordinary user for the cases where file modes must hold, and whether running as that user
// is possible here (the reason when it is not): root can drop to it, and it can reach the tests'
// temporary directories and, for contatore.exe, its wine prefix.
inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;
std::optional<std::string> unprivileged_unavailable();
// The program's command for a run as that user: program().command, or with a copy of the
// program that the user can run where a directory above the build is closed to it.
const std::vector<std::string>& unprivileged_command();

// Starts a tool in a process group of its own, killed when the test process ends; standard
// input is /dev/null, standard output and error go to the file given. Every other descriptor
// but keep_fd is closed. Each NAME=VALUE of environment is added to the tool's environment.
pid_t spawn(const std::vector<std::string>& command, const std::string& directory = ".",
            const std::string& output = "/dev/null", int keep_fd = -1,
            const std::vector<std::string>& environment = {});
// Waits for a child's end; none when it has not ended in time.
std::optional<int> wait_for(pid_t child, std::chrono::milliseconds timeout);

// Whether the process has the file open for appending: a run in the middle of its append.
bool appending_to(pid_t process, const std::string& path);
// Whether any descriptor of the process refers to the file, however it was opened.
bool has_open(pid_t process, const std::string& path);
// Whether the signal waits to be delivered to the process, as to one that is stopped.
bool signal_pending(pid_t process, int signal);

bool exited_with(const std::optional<int>& status, int code);
std::string describe(const std::optional<int>& status);

// Waits until the condition holds, polling; false when it did not within the time.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace harness
