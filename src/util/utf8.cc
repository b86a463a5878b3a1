#include "util/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vesk::util {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Index of the first byte of s at or after i that is not part of valid UTF-8,
// or s.size(). Runs of ASCII are skipped eight bytes at a time.
std::size_t firstInvalid(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w &= kHighBits;
      if (w == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<std::size_t>(std::countr_zero(w)) / 8;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) return i;
    i += r.len;
  }
  return n;
}

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const Rune bad{kReplacementChar, 1, false};
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t avail = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < avail && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t cp =
        ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4, true};
  }
  return bad;
}

std::size_t EncodeRune(char32_t cp, char* buf) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, EncodeRune(cp, buf));
}

bool ValidUTF8(std::string_view s) { return firstInvalid(s, 0) == s.size(); }

std::string ToValidUTF8(std::string_view s) {
  std::size_t bad = firstInvalid(s, 0);
  if (bad == s.size()) return std::string(s);
  // Counted first, so that the text is allocated once at its size: each
  // invalid byte grows by two.
  std::size_t invalid = 0;
  for (std::size_t at = bad; at < s.size(); at = firstInvalid(s, at + 1)) ++invalid;
  std::string out;
  out.reserve(s.size() + 2 * invalid);
  std::size_t i = 0;
  for (;;) {
    out.append(s.data() + i, bad - i);  // a valid stretch
    if (bad == s.size()) break;
    AppendRune(out, kReplacementChar);  // an invalid sequence consumes one byte
    i = bad + 1;
    bad = firstInvalid(s, i);
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).len;
  }
  return n;
}

}  // namespace vesk::util
