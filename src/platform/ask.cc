#include "platform/stdio.h"
#include "util/unicode.h"

namespace vesk::platform {

std::string Ask(std::string_view prompt) {
  WriteOut(prompt);
  return std::string(util::TrimSpace(ReadLine()));
}

}  // namespace vesk::platform
