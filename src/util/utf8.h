#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;      // kReplacementChar when !valid
  std::size_t len;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the code point starting at s[i] (i < s.size()). Overlong forms,
// surrogates and values beyond U+10FFFF are invalid; an invalid sequence
// consumes exactly one byte.
Rune DecodeRune(std::string_view s, std::size_t i);
// Writes the UTF-8 form of cp (U+FFFD for a surrogate or a value beyond
// U+10FFFF) to buf, which has room for 4 bytes; gives the length.
std::size_t EncodeRune(char32_t cp, char* buf);
void AppendRune(std::string& out, char32_t cp);
bool ValidUTF8(std::string_view s);
// s with each byte that is not part of valid UTF-8 replaced by U+FFFD (one
// replacement per byte: E2 82 41 gives U+FFFD U+FFFD A).
std::string ToValidUTF8(std::string_view s);
// Number of code points, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace vesk::util
