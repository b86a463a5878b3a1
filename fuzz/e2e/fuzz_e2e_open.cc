// Any bytes as a sealed text: Open must fail cleanly or, for an authentic
// message, give the plaintext; it must never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "e2e/e2e.h"

namespace {
// The private scalar 01 02 .. 20, whose messages the seed corpus holds.
constexpr char kPrivate[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vesk::e2e::Open(std::string_view(kPrivate, 32), text);
  if (!r && r.error().message().empty()) __builtin_trap();
  return 0;
}
