// SPDX-License-Identifier: MIT
#include "log_count.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "line_count.hpp"

namespace contatore {

namespace {

constexpr std::uint64_t kPageSize = 4096;
// A piece doubles once this many pieces of its size have been read: up to the size a log is
// counted on threads at, pieces stay at 64 KiB, which the read and the count find in the
// processor's cache; a long range takes bigger ones, where fewer calls pay.
constexpr std::uint64_t kGrowAfter = 256;

// Buffers begin at a page. GCC's AddressSanitizer guards no global aligned past 64 bytes, so a
// sanitized build aligns them to a cache line instead, and a read past the end of one is seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBufferAlignment = 64;
#else
constexpr std::size_t kBufferAlignment = kPageSize;
#endif

// One buffer for each thread, only touched as far as reads fill them. Each is an object of its
// own rather than a row of one array, so that a read past a buffer's end leaves the object, as a
// sanitizer sees it, instead of landing in the next thread's buffer.
alignas(kBufferAlignment) unsigned char g_buffer_0[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_1[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_2[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_3[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_4[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_5[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_6[kReadBufferSize];
alignas(kBufferAlignment) unsigned char g_buffer_7[kReadBufferSize];
unsigned char* const g_buffers[] = {g_buffer_0, g_buffer_1, g_buffer_2, g_buffer_3,
                                    g_buffer_4, g_buffer_5, g_buffer_6, g_buffer_7};
static_assert(std::size(g_buffers) == platform::kMaxThreads);

// The line ends of [begin, end), read into buffer in pieces that grow to all of it: reading a
// piece into memory not yet touched costs a page fault a page, more than the read itself, so
// the first pieces reuse the same 64 KiB. The count stops at the first read that gives nothing: the
// file was cut short meanwhile, or the read failed; the count is then what was read.
std::uint64_t count_range(platform::File file, std::uint64_t begin, std::uint64_t end,
                          unsigned char* buffer) {
  std::uint64_t lines = 0;
  std::size_t piece = kFirstReadSize;
  for (std::uint64_t at = begin; at < end;) {
    const std::ptrdiff_t got =
        platform::read_at(file, buffer, std::min<std::uint64_t>(piece, end - at), at);
    if (got <= 0) break;
    lines += count_line_ends(buffer, static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
    if (at - begin >= kGrowAfter * piece) piece = std::min(piece * 2, kReadBufferSize);
  }
  return lines;
}

struct Ranges {
  platform::File file;
  std::uint64_t begin;
  std::uint64_t end;
  unsigned parts;
  std::uint64_t lines[platform::kMaxThreads];
};

void count_part(void* context, unsigned part) {
  auto& r = *static_cast<Ranges*>(context);
  // part is below r.parts, which count_stretch holds to kMaxThreads, the buffers' number.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): seen through run_in_parallel, it is not
  r.lines[part] = count_range(r.file, range_begin(r.begin, r.end, r.parts, part),
                              range_begin(r.begin, r.end, r.parts, part + 1), g_buffers[part]);
}

// A stretch of data: in ranges on several threads when it is big enough.
std::uint64_t count_stretch(platform::File file, std::uint64_t begin, std::uint64_t end,
                            std::uint64_t threaded_from, unsigned threads) {
  if (end - begin < threaded_from || threads < 2)
    return count_range(file, begin, end, g_buffers[0]);
  Ranges ranges = {file, begin, end, std::min(threads, platform::kMaxThreads), {}};
  platform::run_in_parallel(ranges.parts, count_part, &ranges);
  std::uint64_t lines = 0;
  for (unsigned i = 0; i < ranges.parts; ++i) lines += ranges.lines[i];
  return lines;
}

}  // namespace

std::uint64_t range_begin(std::uint64_t begin, std::uint64_t end, unsigned parts, unsigned part) {
  if (part == 0) return begin;
  if (part >= parts) return end;
  const std::uint64_t size = end - begin;
  // size * part / parts, without the product that could pass 64 bits
  const std::uint64_t even = begin + size / parts * part + size % parts * part / parts;
  return std::max(begin, even / kPageSize * kPageSize);
}

std::uint64_t count_file_line_ends(platform::File file, std::uint64_t size,
                                   std::uint64_t threaded_from, unsigned threads) {
  std::uint64_t lines = 0;
  // A log with no hole costs one question: the first hole is at its end. Where the holes cannot
  // be told, all the rest is data.
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t hole = std::clamp(platform::find_hole(file, at).value_or(size), at, size);
    lines += count_stretch(file, at, hole, threaded_from, threads);
    if (hole == size) break;
    // A hole holds no line end, so the count goes on where the data after it begins; an answer
    // that is no step past the hole would read it again.
    const std::optional<std::uint64_t> data = platform::find_data(file, hole);
    if (!data || *data <= hole) {
      return lines + count_stretch(file, hole, size, threaded_from, threads);
    }
    at = *data;
  }
  return lines;
}

std::uint64_t count_file_line_ends(platform::File file, std::uint64_t size) {
  unsigned threads = 1;
  if (size >= kThreadedCountFrom) {
    threads = std::min(platform::usable_processors(), platform::kMaxThreads);
  }
  return count_file_line_ends(file, size, kThreadedCountFrom, threads);
}

}  // namespace contatore
