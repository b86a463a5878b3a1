#include "util/format.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(Sprintf, Verbs) {
  const struct {
    std::string got, want;
  } kCases[] = {
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%d %d", -7, 4294967295u), "-7 4294967295"},
      {Sprintf("%v|%v", Error::New("boom"), true), "boom|true"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%x %x", std::string("\x01\xff"), 255), "01ff ff"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("[%-6s][%6s]", "ab", "ab"), "[ab    ][    ab]"},
      // Widths count code points, and a longer value is never cut.
      {Sprintf("[%-4s]", "\xC3\xA9t\xC3\xA9"), "[\xC3\xA9t\xC3\xA9 ]"},
      {Sprintf("[%-2s]", "long"), "[long]"},
      {Sprintf("%-5d|", 42), "42   |"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, c.got);
}

}  // namespace
}  // namespace vesk::util
