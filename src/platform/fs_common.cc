// The parts of the file layer that are the same on every platform.
#include "platform/fs.h"

namespace vesk::platform {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string SymbolicMode(std::uint32_t mode) {
  std::string out = "-";
  const char* letters = "rwx";
  for (int bit = 8; bit >= 0; --bit) {
    out += (mode >> bit) & 1 ? letters[(8 - bit) % 3] : '-';
  }
  return out;
}

}  // namespace vesk::platform
