#include "json/detail/stop_blocks.h"

#include <bit>
#include <cstdint>

#include "util/cpu.h"

#if VESK_X86_VECTORS
#include <immintrin.h>
#endif

namespace vesk::json::detail {

#if VESK_X86_VECTORS
namespace {

// A byte stops the scan when it is '"' or '\\', or below 0x20 (unsigned:
// the larger of it and 0x1F is then 0x1F).
__attribute__((target("avx2"))) __m256i stops(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i ctl = _mm256_set1_epi8(0x1F);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                         _mm256_cmpeq_epi8(_mm256_max_epu8(v, ctl), ctl));
}

__attribute__((target("avx2"))) std::size_t scanAvx2(const char* p, std::size_t i, std::size_t n) {
  for (; i + 64 <= n; i += 64) {
    const __m256i a = stops(p + i);
    const __m256i b = stops(p + i + 32);
    const __m256i any = _mm256_or_si256(a, b);
    if (_mm256_testz_si256(any, any)) continue;
    const std::uint64_t mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))) << 32);
    return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return i;
}

}  // namespace

std::size_t NextStopBlocks(const char* p, std::size_t i, std::size_t n) {
  return util::HaveAvx2() ? scanAvx2(p, i, n) : i;
}

#else

std::size_t NextStopBlocks(const char*, std::size_t i, std::size_t) { return i; }

#endif

}  // namespace vesk::json::detail
