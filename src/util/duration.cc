#include "util/duration.h"

#include <cstdint>

namespace vesk::util {
namespace {

// Appends v / 10^prec with trailing zeros of the fraction removed.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs = u / 1000000000ULL;
  std::uint64_t h = secs / 3600, m = (secs / 60) % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  appendFraction(out, (secs % 60) * 1000000000ULL + u % 1000000000ULL, 9);
  out += 's';
  return out;
}

}  // namespace vesk::util
