// Base64 of long texts runs in vector blocks where the processor allows;
// texts shorter than a block never reach them. Each input is checked
// against that short-text path, a quad (or a 3-byte group) at a time:
//   - as text: Base64Decode accepts it exactly when every quad decodes on
//     its own (line breaks removed, '=' only in the last quad), to the same
//     bytes;
//   - as bytes: Base64Encode gives what the groups give one by one, and
//     decodes back to the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/codec.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::optional<std::string> byQuads(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const std::string_view quad(clean.data() + i, 4);
    if (i + 4 < clean.size() && quad.find('=') != std::string_view::npos) return std::nullopt;
    auto bytes = vesk::util::Base64Decode(quad);
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto whole = vesk::util::Base64Decode(input);
  const auto quads = byQuads(input);
  require(whole.has_value() == quads.has_value());
  if (whole) require(*whole == *quads);

  const std::string text = vesk::util::Base64Encode(input);
  std::string groups;
  for (std::size_t i = 0; i < input.size(); i += 3) {
    groups += vesk::util::Base64Encode(input.substr(i, 3));
  }
  require(text == groups);
  const auto back = vesk::util::Base64Decode(text);
  require(back && *back == input);
  return 0;
}
