// What the program needs from the operating system besides the console: the log file, the local
// clock and standard output. platform_posix.cpp and platform_win32.cpp move bytes and keep the
// promises written here; what to do with the results is decided by the callers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace contatore {
struct RunRecord;
}

namespace contatore::platform {

using File = std::intptr_t;
inline constexpr File kNoFile = -1;

#ifdef _WIN32
inline constexpr char kTextLineEnd[] = "\r\n";
#else
inline constexpr char kTextLineEnd[] = "\n";
#endif

// Both opens accept only a regular file (a link to one is followed) and never block, whatever
// the name turns out to be; anything else gives kNoFile.
// For appending: created when missing, never truncated, every write at the current end.
File open_for_append(const char* name);
// For reading; *size is the file's size when it was opened, which bounds what is read.
File open_for_reading(const char* name, std::uint64_t* size);

// All the bytes in one write at the end, all or none of them: nothing is written when they
// would pass the file-size limit (POSIX) or the free space of the file system, and the bytes of
// a write that still comes back short are taken back while nothing follows them. The rest is
// never written later, since it could land after another run's record.
void append(File file, const char* data, std::size_t size);
// Bytes read, 0 at the end of the file, -1 on an error.
std::ptrdiff_t read(File file, unsigned char* buffer, std::size_t size);
void close(File file);

// False when the clock cannot be read, or gives a year past what an int holds.
bool read_local_clock(RunRecord* record);

// Writes all the bytes to standard output; a failed or closed output changes nothing else.
void write_standard_output(const char* data, std::size_t size);

}  // namespace contatore::platform
