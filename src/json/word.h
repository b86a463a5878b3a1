#pragma once
// Word-at-a-time scanning shared by the reader and the writer: eight bytes are
// tested at once and only the bytes that need care are handled one by one.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/detail/stop_blocks.h"

namespace vesk::json::word {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Plain shifts rather than a compiler builtin, so that every compiler takes
// it; they recognise the pattern and emit one instruction.
constexpr std::uint64_t byteSwap(std::uint64_t w) {
  std::uint64_t r = 0;
  for (int k = 0; k < 8; ++k) r |= ((w >> (8 * k)) & 0xFF) << (8 * (7 - k));
  return r;
}

// Eight bytes with the first in the lowest byte, whatever the machine's order,
// so that "lowest flagged byte" means "first in the text".
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = byteSwap(w);
  return w;
}

// Copies eight bytes through a register, so that the ranges may overlap.
inline void copy8(char* o, const char* p) {
  std::uint64_t t;
  std::memcpy(&t, p, 8);
  std::memcpy(o, &t, 8);
}

// High bit set in each byte equal to zero; exact for the lowest such byte
// (bytes above a flagged one may be flagged falsely, which no caller uses).
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; }

// Bytes that end a run of plain string content: '"', '\\' or a control
// character. Exact for the lowest flagged byte.
constexpr std::uint64_t stopBytes(std::uint64_t w) {
  return zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighBits);
}

// Position of the lowest flagged byte of a non-zero mask.
constexpr std::size_t firstByte(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// Strings at least this long are scanned in blocks first (see
// detail::NextStopBlocks); shorter ones would pay more for the call.
inline constexpr std::size_t kBlockScanFrom = 256;

// The index of the first quote, backslash or control character in p[i, n),
// or n. Sixteen bytes at a time where the compiler has vector types (on x86-64
// and ARM they are the machine's own), then eight at a time.
inline std::size_t NextStopShort(const char* p, std::size_t i, std::size_t n) {
#if defined(__GNUC__)
  if constexpr (std::endian::native == std::endian::little) {
    using bytes16 = unsigned char __attribute__((vector_size(16)));
    auto stops = [](const char* at) {
      bytes16 v;
      std::memcpy(&v, at, 16);
      const auto splat = [](unsigned char c) { return bytes16{} + c; };
      return (v == splat('"')) | (v == splat('\\')) | (v < splat(0x20));
    };
    // Two vectors per step, tested together.
    for (; i + 32 <= n; i += 32) {
      auto a = stops(p + i), b = stops(p + i + 16);
      std::uint64_t w[4];
      std::memcpy(w, &a, 16);
      std::memcpy(w + 2, &b, 16);
      if ((w[0] | w[1] | w[2] | w[3]) == 0) continue;
      for (int k = 0; k < 4; ++k) {
        if (w[k] != 0) return i + 8 * static_cast<std::size_t>(k) + firstByte(w[k]);
      }
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    if (std::uint64_t m = stopBytes(load8(p + i)); m != 0) return i + firstByte(m);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

// NextStopShort's answer, long strings going by detail::NextStopBlocks first.
inline std::size_t NextStop(const char* p, std::size_t i, std::size_t n) {
  if (n - i >= kBlockScanFrom) i = detail::NextStopBlocks(p, i, n);
  return NextStopShort(p, i, n);
}

}  // namespace vesk::json::word
