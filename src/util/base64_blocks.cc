#include "util/detail/base64_blocks.h"

#include "util/cpu.h"

#if VESK_X86_VECTORS
#include <immintrin.h>
#endif

namespace vesk::util::detail {

#if VESK_X86_VECTORS
namespace {

// Each 32-bit lane gets the three bytes of one group as b1 b0 b2 b1, so
// that the four 6-bit values can be moved into the lane's four bytes with
// two multiplies.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* in, std::size_t n,
                                                       char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // The character of value v is v + shift[class], the class being 13 for
  // 'A'-'Z', 0 for 'a'-'z', 1-10 for digits, 11 for '+' and 12 for '/'.
  const __m256i shift =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    // Values 0 and 2 of each group from the high bits, 1 and 3 from the low.
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                         _mm256_set1_epi32(0x04000040));
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                         _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(a, b);
    __m256i cls = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(shift, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// A character is valid when the bits its low nibble marks as invalid and
// the bit of its high nibble's class have nothing in common; its value is
// the character plus an offset chosen by the high nibble ('/' has its own).
__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* in, std::size_t n, char* out,
                                                       bool* bad) {
  // clang-format off
  const __m256i invalidLow = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highClass = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offset = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // clang-format on
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Three bytes of each lane, high byte first, then the lanes' 24 bytes
  // together at the start.
  const __m256i gather =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i low = _mm256_and_si256(c, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(invalidLow, low),
                            _mm256_shuffle_epi8(highClass, high))) {
      *bad = true;
      return i;
    }
    const __m256i isSlash = _mm256_cmpeq_epi8(c, slash);
    const __m256i values =
        _mm256_add_epi8(c, _mm256_shuffle_epi8(offset, _mm256_add_epi8(isSlash, high)));
    // Two values to 12 bits, two of those to 24 in each lane.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather), pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}

}  // namespace

std::size_t Base64EncodeBlocks(const unsigned char* in, std::size_t n, char* out) {
  return HaveAvx2() ? encodeAvx2(in, n, out) : 0;
}

std::size_t Base64DecodeBlocks(const char* in, std::size_t n, char* out, bool* bad) {
  return HaveAvx2() ? decodeAvx2(in, n, out, bad) : 0;
}

#else

std::size_t Base64EncodeBlocks(const unsigned char*, std::size_t, char*) { return 0; }
std::size_t Base64DecodeBlocks(const char*, std::size_t, char*, bool*) { return 0; }

#endif

}  // namespace vesk::util::detail
