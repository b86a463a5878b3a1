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

}  // namespace vesk::util
