#include "execution_log.hpp"

#include <algorithm>
#include <iterator>

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#include <immintrin.h>
#endif

namespace contatore {

TextLine format_run_record(const RunRecord& r) {
  TextLine line;
  line << r.day << "-" << r.month << "-" << r.year << "  " << r.hour << ":" << r.minute << ":"
       << r.second << "\r\n";
  return line;
}

namespace {

// Past 255 blocks, a lane's byte counter could wrap.
constexpr std::size_t kMaxBlocks = 255;

std::uint64_t count_byte_by_byte(const unsigned char* data, std::size_t size) {
  std::uint64_t total = 0;
  for (; size > 0; --size) total += *data++ == '\n';
  return total;
}

bool any_cpu() {
  return true;
}

// Each lane counts the line ends at its offset in 64-byte blocks. Both loops have fixed shapes
// the compiler turns into vector compares wherever the target has them.
std::uint64_t count_generic(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kLanes = 64;
  std::uint64_t total = 0;
  while (size >= kLanes) {
    const std::size_t blocks = std::min(size / kLanes, kMaxBlocks);
    unsigned char lanes[kLanes] = {};
    for (std::size_t b = 0; b < blocks; ++b, data += kLanes) {
      for (std::size_t i = 0; i < kLanes; ++i) lanes[i] += data[i] == '\n';
    }
    for (const unsigned char lane : lanes) total += lane;
    size -= blocks * kLanes;
  }
  return total + count_byte_by_byte(data, size);
}

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
// The same lanes held in vector registers, for CPUs that have them: the i686 baseline has no
// vector instructions at all, and the x86-64 one stops at SSE2. A compare gives -1 in each
// lane that holds an LF, so subtracting it counts; the sum of absolute differences with zero
// adds up eight lanes at a time. Every load and store here is unaligned, so nothing depends
// on the alignment of the buffer or of the stack (which the Windows ABI does not promise for
// 32-byte vectors).
bool cpu_has_sse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
}

// Two 64-bit counts, added up.
[[gnu::target("sse2")]] std::uint64_t add_halves(__m128i counts) {
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), counts);
  return halves[0] + halves[1];
}

[[gnu::target("sse2")]] std::uint64_t count_sse2(const unsigned char* data, std::size_t size) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i counts = zero;
  while (size >= 64) {
    const std::size_t blocks = std::min(size / 64, kMaxBlocks);
    __m128i a = zero, b = zero, c = zero, d = zero;
    for (std::size_t n = 0; n < blocks; ++n, data += 64) {
      const auto* block = reinterpret_cast<const __m128i*>(data);
      a = _mm_sub_epi8(a, _mm_cmpeq_epi8(_mm_loadu_si128(block), lf));
      b = _mm_sub_epi8(b, _mm_cmpeq_epi8(_mm_loadu_si128(block + 1), lf));
      c = _mm_sub_epi8(c, _mm_cmpeq_epi8(_mm_loadu_si128(block + 2), lf));
      d = _mm_sub_epi8(d, _mm_cmpeq_epi8(_mm_loadu_si128(block + 3), lf));
    }
    counts = _mm_add_epi64(counts, _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
    counts = _mm_add_epi64(counts, _mm_add_epi64(_mm_sad_epu8(c, zero), _mm_sad_epu8(d, zero)));
    size -= blocks * 64;
  }
  return add_halves(counts) + count_byte_by_byte(data, size);
}

// libgcc's check for AVX2 also asks whether the OS saves the YMM registers (XCR0); where it
// does not, the SSE2 build is used.
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

[[gnu::target("avx2")]] std::uint64_t count_avx2(const unsigned char* data, std::size_t size) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  __m256i counts = zero;  // four 64-bit counts
  while (size >= 64) {
    const std::size_t blocks = std::min(size / 64, kMaxBlocks);
    __m256i a = zero, b = zero;
    for (std::size_t n = 0; n < blocks; ++n, data += 64) {
      const auto* block = reinterpret_cast<const __m256i*>(data);
      a = _mm256_sub_epi8(a, _mm256_cmpeq_epi8(_mm256_loadu_si256(block), lf));
      b = _mm256_sub_epi8(b, _mm256_cmpeq_epi8(_mm256_loadu_si256(block + 1), lf));
    }
    counts = _mm256_add_epi64(counts,
                              _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero)));
    size -= blocks * 64;
  }
  const __m128i halves =
      _mm_add_epi64(_mm256_castsi256_si128(counts), _mm256_extracti128_si256(counts, 1));
  return add_halves(halves) + count_byte_by_byte(data, size);
}
#endif

constexpr LineCounter kLineCounters[] = {
    {"generic", any_cpu, count_generic},
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
    {"sse2", cpu_has_sse2, count_sse2},
    {"avx2", cpu_has_avx2, count_avx2},
#endif
};

const LineCounter& fastest_line_counter() {
  std::size_t i = std::size(kLineCounters) - 1;
  while (!kLineCounters[i].runs_here()) --i;  // the generic one always does
  return kLineCounters[i];
}

// Chosen once, before main runs: the CPU does not change under a run.
const LineCounter& chosen_line_counter = fastest_line_counter();

}  // namespace

std::span<const LineCounter> line_counters() {
  return kLineCounters;
}

std::uint64_t count_line_ends(const unsigned char* data, std::size_t size) {
  return chosen_line_counter.count(data, size);
}

void ExecutionLog::append_run_record() {
  close();
  file_ = platform::open_for_append(kLogName);
  if (file_ == platform::kNoFile) return;  // not writable, or not a regular file: no record
  platform::LocalTime now;
  // A clock that cannot be read (a time past what the calendar or the year field holds) leaves
  // no record rather than a false one.
  if (platform::read_local_clock(&now)) {
    const TextLine line =
        format_run_record({now.day, now.month, now.year, now.hour, now.minute, now.second});
    platform::append(file_, line.data(), line.size());
  }
  close();
}

std::int64_t ExecutionLog::count_run_records() {
  close();
  std::uint64_t left = 0;
  file_ = platform::open_for_reading(kLogName, &left);
  if (file_ == platform::kNoFile) return 0;  // missing, unreadable or not a regular file

  // One buffer for the whole program; it is only touched here.
  static unsigned char buffer[kReadBufferSize];
  std::uint64_t lines = 0;
  // Reading stops at the size the log had when it was opened, so a log that others keep
  // growing still ends the count.
  while (left > 0) {
    const std::ptrdiff_t got =
        platform::read(file_, buffer, std::min<std::uint64_t>(left, sizeof buffer));
    if (got <= 0) break;  // cut short meanwhile, or a read error: the count is what was read
    lines += count_line_ends(buffer, static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  return static_cast<std::int64_t>(lines);
}

void ExecutionLog::close() {
  if (file_ == platform::kNoFile) return;
  platform::close(file_);
  file_ = platform::kNoFile;
}

}  // namespace contatore
