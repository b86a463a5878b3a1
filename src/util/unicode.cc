#include "util/unicode.h"

#include <algorithm>

#include "util/unicode_tables.h"
#include "util/utf8.h"

namespace vesk::util {
namespace {

using tables::LowerRun;
using tables::RuneRange;

bool inRanges(const RuneRange* table, std::size_t n, char32_t c) {
  const RuneRange* end = table + n;
  // First range whose upper end is not below c.
  const RuneRange* r =
      std::lower_bound(table, end, c, [](const RuneRange& x, char32_t v) { return x.hi < v; });
  return r != end && r->lo <= c;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const LowerRun* end = tables::kLower + tables::kLowerSize;
  const LowerRun* r = std::lower_bound(tables::kLower, end, c,
                                       [](const LowerRun& x, char32_t v) { return x.hi < v; });
  if (r == end || r->lo > c || (c - r->lo) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r->delta);
}

bool IsSpaceRune(char32_t c) {
  if (c < 0x80) return isAsciiSpace(static_cast<unsigned char>(c));
  return inRanges(tables::kWhiteSpace, tables::kWhiteSpaceSize, c);
}

bool IsPrintRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return inRanges(tables::kPrintable, tables::kPrintableSize, c);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are copied whole and lower-cased in place.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      std::size_t from = out.size();
      out.append(s.data() + i, j - i);
      for (char *p = out.data() + from, *e = out.data() + out.size(); p != e; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
      }
      i = j;
      continue;
    }
    Rune r = DecodeRune(s, i);
    AppendRune(out, r.valid ? ToLowerRune(r.cp) : kReplacementChar);
    i += r.len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    auto b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      ++start;
      continue;
    }
    Rune r = DecodeRune(s, start);
    if (!r.valid || !IsSpaceRune(r.cp)) break;
    start += r.len;
  }
  // Trailing: step back over at most 4 bytes to find the start of the last
  // code point, then check that it decodes to exactly the remaining bytes.
  std::size_t end = s.size();
  while (end > start) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      --end;
      continue;
    }
    bool trimmed = false;
    for (std::size_t k = 2; k <= 4 && k <= end - start; ++k) {
      Rune r = DecodeRune(s, end - k);
      if (r.valid && r.len == k) {
        if (IsSpaceRune(r.cp)) {
          end -= k;
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return s.substr(start, end - start);
}

}  // namespace vesk::util
