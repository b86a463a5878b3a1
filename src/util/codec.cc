#include "util/codec.h"

#include <array>
#include <cstring>

#include "util/detail/base64_blocks.h"

namespace vesk::util {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: half the lookups of one per 6 bits.
constexpr std::array<std::array<char, 2>, 4096> b64Pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kB64[i >> 6], kB64[i & 63]};
  return t;
}
constexpr auto kB64Pairs = b64Pairs();

// The value of a character already shifted into place for each of the four
// positions of a quad, so that one quad costs four lookups and three ORs.
// Characters outside the alphabet give kB64Bad, which no valid OR reaches.
constexpr std::uint32_t kB64Bad = 0xFF000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> b64Shifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (auto& row : t) {
    for (auto& v : row) v = kB64Bad;
  }
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kB64[i]);
    t[0][c] = i << 18;
    t[1][c] = i << 12;
    t[2][c] = i << 6;
    t[3][c] = i;
  }
  return t;
}
constexpr auto kB64Shifted = b64Shifted();

// The 24 bits of one quad, or a value with bits above them set when any
// character is outside the alphabet.
inline std::uint32_t b64Quad(const char* q) {
  return kB64Shifted[0][static_cast<unsigned char>(q[0])] |
         kB64Shifted[1][static_cast<unsigned char>(q[1])] |
         kB64Shifted[2][static_cast<unsigned char>(q[2])] |
         kB64Shifted[3][static_cast<unsigned char>(q[3])];
}

inline void b64Put(char* o, std::uint32_t v) {
  std::memcpy(o, kB64Pairs[v >> 12].data(), 2);
  std::memcpy(o + 2, kB64Pairs[v & 0xFFF].data(), 2);
}

}  // namespace

std::string HexEncode(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexLower[p[i] >> 4];
    out[2 * i + 1] = kHexLower[p[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(const void* data, std::size_t n) {
  std::string out(Base64Size(n), '\0');
  Base64EncodeTo(data, n, out.data());
  return out;
}

void Base64EncodeTo(const void* data, std::size_t n, char* o) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t i = detail::Base64EncodeBlocks(p, n, o);
  o += i / 3 * 4;
  // Six bytes to eight characters per step.
  for (; i + 6 <= n; i += 6, o += 8) {
    const std::uint32_t a = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    const std::uint32_t b = (p[i + 3] << 16) | (p[i + 4] << 8) | p[i + 5];
    b64Put(o, a);
    b64Put(o + 4, b);
  }
  for (; i + 3 <= n; i += 3, o += 4) b64Put(o, (p[i] << 16) | (p[i + 1] << 8) | p[i + 2]);
  if (n - i == 1) {
    const std::uint32_t v = p[i] << 16;
    b64Put(o, v);
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    b64Put(o, v);
    o[3] = '=';
  }
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  // Two memchr scans: far cheaper than find_first_of on long texts.
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean += c;
    }
    text = clean;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  const char* q = text.data();
  const std::size_t full = pad == 0 ? text.size() : text.size() - 4;
  bool bad = false;
  std::size_t i = detail::Base64DecodeBlocks(q, full, o, &bad);
  if (bad) return std::nullopt;
  o += i / 4 * 3;
  // Two quads per step, their error bits tested once.
  for (; i + 8 <= full; i += 8, o += 6) {
    const std::uint32_t a = b64Quad(q + i), b = b64Quad(q + i + 4);
    if (((a | b) & kB64Bad) != 0) return std::nullopt;
    o[0] = static_cast<char>(a >> 16);
    o[1] = static_cast<char>(a >> 8);
    o[2] = static_cast<char>(a);
    o[3] = static_cast<char>(b >> 16);
    o[4] = static_cast<char>(b >> 8);
    o[5] = static_cast<char>(b);
  }
  for (; i < full; i += 4, o += 3) {
    const std::uint32_t v = b64Quad(q + i);
    if ((v & kB64Bad) != 0) return std::nullopt;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (pad > 0) {
    // The padding characters count as 'A' (zero) for the lookup.
    char last[4] = {q[i], q[i + 1], pad == 1 ? q[i + 2] : 'A', 'A'};
    const std::uint32_t v = b64Quad(last);
    if ((v & kB64Bad) != 0) return std::nullopt;
    // Non-zero bits under the padding make the encoding non-canonical.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace vesk::util
