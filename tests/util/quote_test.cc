#include "util/quote.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(Quote, Table) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", R"("")"},
      {"foo | bar", R"("foo | bar")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // é is printable
      {"\xC2\x85", R"("\u0085")"},         // C1 control
      {"\xC2\xA0", R"("\u00a0")"},         // no-break space is not printable
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // language tag (Cf)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji is printable
      {"\xFF", R"("\xff")"},
      {"\xE2\x82\x41", R"("\xe2\x82A")"},     // each invalid byte alone
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},   // a real U+FFFD stays
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(c.out, Quote(c.in));
  }
}

}  // namespace
}  // namespace vesk::util
