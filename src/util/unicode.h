#pragma once
// Character properties from generated tables (see tools/gen_unicode.py), so
// no Unicode library is needed at run time.
#include <string>
#include <string_view>

namespace vesk::util {

// Simple (one-to-one) lower-case mapping.
char32_t ToLowerRune(char32_t c);
// The White_Space property.
bool IsSpaceRune(char32_t c);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t c);

// Lower-cases UTF-8 text; each invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
// s without leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);

}  // namespace vesk::util
