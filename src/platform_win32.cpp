#include <windows.h>

#include "execution_log.hpp"
#include "platform.hpp"

namespace contatore::platform {

namespace {

// Others may read, write and delete the log while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle(File file) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a File is the HANDLE itself, kept as an integer
  return reinterpret_cast<HANDLE>(file);
}

// Only a disk file is used: a directory does not open without backup semantics, and anything
// else under the name (a device, a pipe) is closed again unused.
File open_disk_file(const char* name, DWORD access, DWORD disposition) {
  const HANDLE file =
      ::CreateFileA(name, access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return kNoFile;
  }
  return reinterpret_cast<File>(file);
}

}  // namespace

// Append-only access: the system puts each write, whole, at the end of the file.
File open_for_append(const char* name) {
  return open_disk_file(name, FILE_APPEND_DATA, OPEN_ALWAYS);
}

File open_for_reading(const char* name, std::uint64_t* size) {
  const File file = open_disk_file(name, GENERIC_READ, OPEN_EXISTING);
  LARGE_INTEGER length;
  if (file == kNoFile || !::GetFileSizeEx(handle(file), &length)) {
    close(file);
    return kNoFile;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return file;
}

void append(File file, const char* data, std::size_t size) {
  DWORD written;
  ::WriteFile(handle(file), data, static_cast<DWORD>(size), &written, nullptr);
}

// The offset goes with each read; the file's position ends after the bytes read.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order of pread's
std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got;
  if (!::ReadFile(handle(file), buffer, static_cast<DWORD>(size), &got, &at)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

// Holes are read as the zeros they hold: the one way to find them, a file system control call
// for the allocated ranges, is not one cheap question, and file systems other than NTFS may
// not answer it.
std::uint64_t find_hole(File, std::uint64_t) {
  return kNoOffset;
}

std::uint64_t find_data(File, std::uint64_t offset) {
  return offset;
}

unsigned usable_processors() {
  DWORD_PTR process, system;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

namespace {

struct Part {
  void (*work)(void*, unsigned);
  void* context;
  unsigned part;
};

DWORD WINAPI run_part(void* part) {
  const auto* p = static_cast<const Part*>(part);
  p->work(p->context, p->part);
  return 0;
}

}  // namespace

void run_in_parallel(unsigned parts, void (*work)(void*, unsigned), void* context) {
  if (parts > kMaxThreads) parts = kMaxThreads;
  Part each[kMaxThreads];
  HANDLE threads[kMaxThreads] = {};
  for (unsigned i = 1; i < parts; ++i) {
    each[i] = {work, context, i};
    // A small stack: the parts keep their buffers elsewhere.
    threads[i] = ::CreateThread(nullptr, 64 << 10, run_part, &each[i],
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  }
  work(context, 0);
  for (unsigned i = 1; i < parts; ++i) {
    if (threads[i] != nullptr) {
      ::WaitForSingleObject(threads[i], INFINITE);
      ::CloseHandle(threads[i]);
    } else {
      work(context, i);  // no thread for it: counted here
    }
  }
}

void close(File file) {
  if (file != kNoFile) ::CloseHandle(handle(file));
}

bool read_local_clock(RunRecord* record) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  *record = {now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond};
  return true;
}

void write_standard_output(const char* data, std::size_t size) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no standard output
  while (size > 0) {
    DWORD written;
    if (!::WriteFile(out, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
      return;  // the report is lost, the run goes on
    }
    data += written;
    size -= written;
  }
}

}  // namespace contatore::platform
