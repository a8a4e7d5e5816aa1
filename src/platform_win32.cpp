// SPDX-License-Identifier: MIT
#include <windows.h>
#include <winternl.h>

#include <atomic>

#include "log_count.hpp"
#include "platform.hpp"

namespace contatore::platform {

namespace {

// Others may read, write and delete the log while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle(File file) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a File is the HANDLE itself, kept as an integer
  return reinterpret_cast<HANDLE>(file);
}

// A program that holds the log open without sharing it (a backup, an indexer, a virus scanner,
// a sync client) mostly lets go within moments, so such an open is tried again, with this
// pause, until the run's BusyDeadline; then the run goes on without it.
constexpr DWORD kBusyRetryPause = 10;

HANDLE create_file(const char* name, DWORD access, DWORD disposition, BusyDeadline& busy) {
  for (;;) {
    const HANDLE file = ::CreateFileA(name, access, kShareAll, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) return file;
    // GetTickCount wraps at 32 bits, as the deadline expects.
    if (!busy.try_again(::GetTickCount())) return file;
    ::Sleep(kBusyRetryPause);
  }
}

// Only a disk file is used: a directory does not open without backup semantics, and anything
// else under the name (a device, a pipe) is closed again unused.
File open_disk_file(const char* name, DWORD access, DWORD disposition, BusyDeadline& busy) {
  const HANDLE file = create_file(name, access, disposition, busy);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return kNoFile;
  }
  return reinterpret_cast<File>(file);
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION one, other;
  return ::GetFileInformationByHandle(a, &one) && ::GetFileInformationByHandle(b, &other) &&
         one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// A function of ntdll, or nullptr where this system lacks it. Looked up at run time, not
// imported: ntdll's exports are not the documented interface, and one import a system lacks
// would keep the whole program from loading there.
template <typename Function>
Function ntdll_function(const char* name) {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");  // in every process
  const FARPROC found = ntdll != nullptr ? ::GetProcAddress(ntdll, name) : nullptr;
  // Through a pointer to a function of no arguments, which any function pointer converts to.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// The bytes the file system has already given the file past its end, in its last cluster: a
// write that fits there takes none of the drive's free space. 0 where the system does not say.
ULONGLONG allocated_past_end(HANDLE file) {
  // In ntdll since Windows 2000.
  const auto query = ntdll_function<decltype(&::NtQueryInformationFile)>("NtQueryInformationFile");
  if (query == nullptr) return 0;
  IO_STATUS_BLOCK status;
  FILE_STANDARD_INFORMATION standard;
  if (query(file, &status, &standard, sizeof standard, FileStandardInformation) < 0) return 0;
  // A sparse or compressed file may have less allocated than its size.
  const LONGLONG past = standard.AllocationSize.QuadPart - standard.EndOfFile.QuadPart;
  return past > 0 ? static_cast<ULONGLONG>(past) : 0;
}

// Whether the drive of the working directory, where the log is, plainly has no room for size
// more bytes at the end of the file: not in its free space, nor in what the file's last cluster
// has left. A drive that does not say has room. The directory itself is asked, not the root of
// its drive: another drive may be mounted on a folder.
bool plainly_no_room(HANDLE file, std::size_t size) {
  ULARGE_INTEGER free_to_caller;  // within this user's quota
  if (!::GetDiskFreeSpaceExA(".\\", &free_to_caller, nullptr, nullptr) ||
      free_to_caller.QuadPart >= size) {
    return false;
  }
  // Asked only of a drive this full, so a run on any other pays nothing for it.
  return free_to_caller.QuadPart + allocated_past_end(file) < size;
}

// The handle's lock call, on [offset, offset + length).
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): as LockFileEx has them
bool lock_range(HANDLE file, DWORD flags, std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                      static_cast<DWORD>(length >> 32), &at) != 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): as UnlockFileEx has them
bool unlock_range(HANDLE file, std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ::UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
                        &at) != 0;
}

// The log's moves through Win32 calls. Locks belong to the handle that took them, and each is
// released before its handle is closed: the system may take its time over those left to it.
class Win32Log final : public LogSystem {
 public:
  // The name is given once the run asks for the log, so that the one object is made before
  // anything runs, with no guard of its own.
  constexpr Win32Log() = default;
  void set_name(const char* name) { name_ = name; }

  // Append access: the system puts each write at the end of the file (wine at the end it finds
  // before the write, so that runs append one at a time: appends_whole stays false); read access
  // for the look at its tail and for the locks, which need it (or write access, which would let a
  // write land anywhere). A file that may only be written gets its record without them. created
  // stays false: Windows has no call that syncs a directory.
  Opened open_for_append(BusyDeadline& busy) override {
    Opened log;
    log.readable = true;
    log.file = open_disk_file(name_, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                              OPEN_ALWAYS, busy);
    if (log.file == kNoFile && ::GetLastError() == ERROR_ACCESS_DENIED) {
      log.readable = false;
      log.file = open_disk_file(name_, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, busy);
    }
    return log;
  }

  File open_for_reading(BusyDeadline& busy, std::uint64_t* size) override {
    return platform::open_for_reading(name_, size, busy);
  }

  void close(File file) override { platform::close(file); }

  Lock try_lock(File file, std::uint64_t offset, std::uint64_t length, bool exclusive) override {
    if (lock_range(handle(file), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, offset, length)) {
      return Lock::kTaken;
    }
    const DWORD error = ::GetLastError();
    // Anything but a held lock (a handle without read access, a file system without locks)
    // means that this file takes none.
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Lock::kBusy : Lock::kNone;
  }

  // LockFileEx can wait only without a bound on a handle that is not overlapped: the lock is
  // tried every millisecond instead.
  Lock wait_for_lock(File file, std::uint64_t offset, std::uint64_t length, bool exclusive,
                     std::uint32_t milliseconds) override {
    const DWORD start = ::GetTickCount();
    for (;;) {
      const Lock lock = try_lock(file, offset, length, exclusive);
      if (lock != Lock::kBusy || ::GetTickCount() - start >= milliseconds) return lock;
      ::Sleep(1);
    }
  }

  void unlock(File file, std::uint64_t offset, std::uint64_t length) override {
    // Cannot fail for a range this handle locked.
    (void)unlock_range(handle(file), offset, length);
  }

  // There is no call that only asks: the range is taken and given back at once.
  Lock probe_lock(File file, std::uint64_t offset, std::uint64_t length) override {
    const Lock lock = try_lock(file, offset, length, true);
    if (lock == Lock::kTaken) unlock(file, offset, length);
    return lock;
  }

  std::optional<std::uint64_t> size(File file) override {
    LARGE_INTEGER length;
    if (!::GetFileSizeEx(handle(file), &length)) return std::nullopt;
    return static_cast<std::uint64_t>(length.QuadPart);
  }

  std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size,
                         std::uint64_t offset) override {
    return platform::read_at(file, buffer, size, offset);
  }

  // The file-size limit is the file system's own.
  bool fits(File /*file*/, std::uint64_t /*end*/, std::size_t /*size*/) override { return true; }

  // Windows has no call that reserves room without changing the file's size: the write is
  // unreserved, and refused only where the drive plainly cannot hold it.
  Room reserve(File file, std::uint64_t /*end*/, std::size_t size) override {
    return plainly_no_room(handle(file), size) ? Room::kNone : Room::kUnreserved;
  }

  bool append_only(File /*file*/) override { return false; }

  Written write_at_end(File file, const char* data, std::size_t size) override {
    DWORD written = 0;  // what landed, even when the write then failed
    ::WriteFile(handle(file), data, static_cast<DWORD>(size), &written, nullptr);
    const LARGE_INTEGER here = {};
    LARGE_INTEGER end;  // the system leaves an append handle after its last write
    if (written == 0 || !::SetFilePointerEx(handle(file), here, &end, FILE_CURRENT)) return {};
    return {written, static_cast<std::uint64_t>(end.QuadPart)};
  }

  // An append handle cannot move the end of its file, so this opens the file once more by its
  // name, and cuts it only while that is the same file.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): LogSystem's
  bool truncate(File file, std::uint64_t size) override {
    const HANDLE other = ::CreateFileA(name_, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    const bool cut = same_file(handle(file), other) &&
                     ::SetFilePointerEx(other, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(other);
    ::CloseHandle(other);
    return cut;
  }

  bool write_out(File /*file*/, std::uint64_t /*offset*/, std::size_t /*size*/) override {
    return true;
  }

  // FlushFileBuffers needs a handle that may write. The count's handle may only read, so the
  // log is opened once more for appending to be synced. A log that no run may open so (this
  // user may not write it, or another program holds it without sharing its writes) holds
  // nothing a run wrote unsynced: each run syncs what it writes.
  bool sync(File file) override {
    if (::FlushFileBuffers(handle(file))) return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    const HANDLE other = ::CreateFileA(name_, FILE_APPEND_DATA, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    }
    const bool synced = same_file(handle(file), other) && ::FlushFileBuffers(other);
    ::CloseHandle(other);
    return synced;
  }

  bool sync_directory() override { return true; }

  std::uint64_t count_line_ends(File file, std::uint64_t size) override {
    return count_file_line_ends(file, size);
  }

  bool local_time(LocalTime* time) override {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    *time = {now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond};
    return true;
  }

  // GetTickCount wraps at 32 bits, as BusyDeadline expects.
  std::uint32_t milliseconds_now() override { return ::GetTickCount(); }

  // Sleep takes milliseconds: a shorter pause gives the rest of the time slice away.
  void pause(std::uint32_t microseconds) override { ::Sleep(microseconds / 1000); }

  std::uint32_t process_id() override { return ::GetCurrentProcessId(); }

  void hold_signals() override {}
  void release_signals() override {}

 private:
  const char* name_ = nullptr;
};

Win32Log g_log;

}  // namespace

LogSystem& log_system(const char* name) {
  g_log.set_name(name);
  return g_log;
}

File open_for_reading(const char* name, std::uint64_t* size, BusyDeadline& busy) {
  const File file = open_disk_file(name, GENERIC_READ, OPEN_EXISTING, busy);
  LARGE_INTEGER length;
  if (file == kNoFile || !::GetFileSizeEx(handle(file), &length)) {
    close(file);
    return kNoFile;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return file;
}

namespace {

// NtReadFile, which ReadFile calls for every read. With no completion value, it spares what
// ReadFile adds to a read at an offset: a completion queued for the port the handle might have,
// which under wine is a round trip to its server for each read, as costly on one processor as
// the read itself.
using ReadFileAt = NTSTATUS(NTAPI*)(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                    void* completion, IO_STATUS_BLOCK* status, void* buffer,
                                    ULONG size, LARGE_INTEGER* offset, ULONG* key);
constexpr NTSTATUS kEndOfFile = static_cast<NTSTATUS>(0xC0000011);  // STATUS_END_OF_FILE

ReadFileAt read_file_at() {
  // Initialized as the program loads, with no guard: threads that ask at once look it up alike.
  static std::atomic<ReadFileAt> found{nullptr};
  ReadFileAt read = found.load(std::memory_order_relaxed);
  if (read == nullptr) {
    read = ntdll_function<ReadFileAt>("NtReadFile");
    found.store(read, std::memory_order_relaxed);
  }
  return read;
}

}  // namespace

// The offset goes with each read; the file's position ends after the bytes read.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order of pread's
std::ptrdiff_t read_at(File file, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  if (const ReadFileAt read = read_file_at()) {
    IO_STATUS_BLOCK status;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    const NTSTATUS result = read(handle(file), nullptr, nullptr, nullptr, &status, buffer,
                                 static_cast<ULONG>(size), &at, nullptr);
    if (result == kEndOfFile) return 0;
    // An error, or a status that no synchronous read of a disk file gives (pending, a warning).
    if (result != 0) return -1;
    return static_cast<std::ptrdiff_t>(status.Information);
  }
  OVERLAPPED at = {};  // without NtReadFile, through ReadFile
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
std::optional<std::uint64_t> find_hole(File, std::uint64_t) {
  return std::nullopt;
}

std::optional<std::uint64_t> find_data(File, std::uint64_t) {
  return std::nullopt;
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

void set_run_signals() {}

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
