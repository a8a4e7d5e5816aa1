// SPDX-License-Identifier: MIT
// What the program needs from the operating system besides the console: the log file, the local
// clock and standard output. platform_posix.cpp and platform_win32.cpp move bytes and keep the
// promises written here; what to do with the results is decided by the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "busy_deadline.hpp"

namespace contatore::platform {

using File = std::intptr_t;
inline constexpr File kNoFile = -1;

#ifdef _WIN32
inline constexpr char kTextLineEnd[] = "\r\n";
#else
inline constexpr char kTextLineEnd[] = "\n";
#endif

// Both opens accept only a regular file (a link to one is followed) and never block for long,
// whatever the name turns out to be; anything else gives kNoFile. On Linux a file of the
// kernel's own file systems (proc, sysfs and the like) is not taken. A file another program
// holds busy (a lease on Linux, an open without sharing on Windows) is tried again until the
// holder gives it back or busy's deadline passes: a run passes both opens the same deadline.
// For appending: created when missing, never truncated, every write at the current end; open
// for reading too where the file allows it, so that append() can look at its last bytes.
struct AppendFile {
  File file = kNoFile;
  const char* name = nullptr;  // what it was opened by (Windows opens it by that to cut it back)
  bool created = false;        // made by this open
};
AppendFile open_for_append(const char* name, BusyDeadline& busy);
// For reading; *size is the file's size when it was opened, which bounds what is read.
File open_for_reading(const char* name, std::uint64_t* size, BusyDeadline& busy);

// All the bytes in one write at the end, all or none of them: nothing is written when they
// would pass the file-size limit (POSIX) or the file system's free space, or when the file is
// append-only and its room cannot be reserved (Linux); the bytes of a write that still comes
// back short are cut back while nothing follows them. The rest is never written later, since
// it could land after another run's record. A tail of NUL bytes that a power cut left where a
// record was is cut off first (torn_tail.hpp; POSIX, under the lock the runs append under).
// Returns the file's size right after this write once the bytes are on stable storage, with
// every byte before them, and with the file's name when this open created it; nothing when
// they were not written or are cut back again because they could not be synced. Signals that
// arrive meanwhile are held until it returns (POSIX).
std::optional<std::uint64_t> append(const AppendFile& log, const char* data, std::size_t size);
// Puts every byte written to the file so far on stable storage, whoever wrote it; false when the
// system says it could not. True for a file that cannot be synced at all, and on Windows, which
// syncs no file opened for reading only.
bool sync(File file);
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

// One reading of the local clock, as the calendar gives it: day 1-31, month 1-12, the full year.
struct LocalTime {
  int day;
  int month;
  int year;
  int hour;
  int minute;
  int second;
};

// False when the clock cannot be read, or gives a year past what an int holds.
bool read_local_clock(LocalTime* time);

// The run's own signal dispositions, set once at its start and kept to its end (POSIX): a pipe
// whose reader is gone (SIGPIPE) and the file-size limit (SIGXFSZ) fail a write instead of
// ending the run. Windows has neither. The pause's handlers, which give the terminal back its
// mode, come and go with the console it holds (key_pause.hpp).
void set_run_signals();

// Writes all the bytes to standard output; a failed or closed output changes nothing else.
void write_standard_output(const char* data, std::size_t size);

}  // namespace contatore::platform
