#pragma once
// Hexadecimal and standard base64 (with padding). Byte strings are held in
// std::string; the encoders accept any contiguous bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::util {

// The lowercase and uppercase hexadecimal digits, indexed by value.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase digits 0-9a-f.
std::string HexEncode(const void* data, std::size_t n);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(bytes.data(), bytes.size());
}
// Accepts upper- and lowercase digits and nothing else (no white space, no
// odd length).
std::optional<std::string> HexDecode(std::string_view text);

std::string Base64Encode(const void* data, std::size_t n);
// The length of the base64 text of n bytes.
constexpr std::size_t Base64Size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the base64 text of n bytes to out, which has room for Base64Size(n)
// characters, so that a caller can encode straight into a larger message.
void Base64EncodeTo(const void* data, std::size_t n, char* out);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}
// Standard alphabet, padding required; line feeds and carriage returns are
// skipped, anything else outside the alphabet fails.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vesk::util
