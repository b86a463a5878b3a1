#include "util/text.h"

#include "util/utf8.h"

namespace vesk::util {

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  std::size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += s;
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace vesk::util
