// SPDX-License-Identifier: MIT
// What the program needs from the operating system besides the console: the log file's moves
// (log_system.hpp) and the reads of its count, the threads of a big count, standard output.
// platform_posix.cpp and platform_win32.cpp move bytes and keep the promises written here; what
// to do with the results is decided by the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "busy_deadline.hpp"
#include "log_system.hpp"

namespace contatore::platform {

using contatore::File;
using contatore::kNoFile;

#ifdef _WIN32
inline constexpr char kTextLineEnd[] = "\r\n";
#else
inline constexpr char kTextLineEnd[] = "\n";
#endif

// The system's moves on the log of that name in the working directory; one for the run.
LogSystem& log_system(const char* name);

// The log opened for reading, as LogSystem::open_for_reading; *size is its size at the open.
File open_for_reading(const char* name, std::uint64_t* size, BusyDeadline& busy);
// Bytes read from offset on, whatever the file's position and other threads' reads of it: 0 at
// the end of the file, -1 on an error.
std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size, std::uint64_t offset);
// A file's holes hold no data, only zeros, and take no room on the disk. Where the system can
// tell where they lie, these find them; nothing is the answer of a system that cannot tell,
// where all the file is data.
// The first hole at or after offset, the end of the file counting as one.
std::optional<std::uint64_t> find_hole(File file, std::uint64_t offset);
// The first data at or after offset; the end of the file when there is none.
std::optional<std::uint64_t> find_data(File file, std::uint64_t offset);
void close(File file);

// The processors this process may run on, at least 1.
unsigned usable_processors();
// Runs work(context, part) for every part below parts, at most kMaxThreads, each on a thread
// of its own; part 0, and any part whose thread cannot be started, on the calling thread.
// Returns when all have ended.
inline constexpr unsigned kMaxThreads = 8;
void run_in_parallel(unsigned parts, void (*work)(void* context, unsigned part), void* context);

// The run's own signal dispositions, set once at its start and kept to its end (POSIX): a pipe
// whose reader is gone (SIGPIPE) and the file-size limit (SIGXFSZ) fail a write instead of
// ending the run. Windows has neither. The pause's handlers, which give the terminal back its
// mode, come and go with the console it holds (key_pause.hpp).
void set_run_signals();

// Writes all the bytes to standard output; a failed or closed output changes nothing else.
void write_standard_output(const char* data, std::size_t size);

}  // namespace contatore::platform
