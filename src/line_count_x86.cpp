// SPDX-License-Identifier: MIT
// The counter's lanes held in vector registers, for x86 CPUs that have them: the i686 baseline
// has no vector instructions at all, and the x86-64 one stops at SSE2. A compare gives -1 in
// each lane that holds an LF, so subtracting it counts; the sum of absolute differences with
// zero adds up eight lanes at a time. Every load and store here is unaligned, so nothing
// depends on the alignment of the buffer or of the stack (which the Windows ABI does not
// promise for 32-byte vectors).
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>

#include "line_count.hpp"

namespace contatore {

namespace {

// The CPU is asked directly, not through libgcc's check, whose constructor would ask it a dozen
// questions before main on every run.
bool cpu_has_sse2() {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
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
    const std::size_t blocks = std::min(size / 64, kMaxLaneBlocks);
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

// AVX2 needs the CPU to have it and the OS to save the YMM registers with the others: XCR0,
// read by XGETBV once OSXSAVE says the OS has enabled it, has the bits of both. Where either
// is missing, the SSE2 build is used.
bool cpu_has_avx2() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned xcr0, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned kSseAndYmmState = 0x6;
  if ((xcr0 & kSseAndYmmState) != kSseAndYmmState) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

[[gnu::target("avx2")]] std::uint64_t count_avx2(const unsigned char* data, std::size_t size) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  __m256i counts = zero;  // four 64-bit counts
  while (size >= 64) {
    const std::size_t blocks = std::min(size / 64, kMaxLaneBlocks);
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

}  // namespace

std::span<const LineCounter> line_counters() {
  static constexpr LineCounter kCounters[] = {
      kGenericLineCounter,
      {"sse2", cpu_has_sse2, count_sse2},
      {"avx2", cpu_has_avx2, count_avx2},
  };
  return kCounters;
}

}  // namespace contatore
