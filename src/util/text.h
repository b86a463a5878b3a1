#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vesk::util {

// Pads s with blanks on the right to `width` code points; longer stays whole.
std::string PadRight(std::string_view s, std::size_t width);
std::string PadLeft(std::string_view s, std::size_t width);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// s with A-Z lower-cased and every other byte as it is (protocol words, host
// names, header names; text for people goes through ToLower in unicode.h).
std::string AsciiLower(std::string_view s);
// a == b ignoring the case of A-Z.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// A message line for the user: "vesk: " + text + "\n".
std::string MessageLine(std::string_view text);

}  // namespace vesk::util
