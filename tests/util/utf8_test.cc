#include "util/utf8.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(UTF8, EachInvalidByteBecomesOneReplacement) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"plain", "plain"},
      {"\xE2\x82\x41",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                                          // euro sign stays
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.out, ToValidUTF8(c.in));
    EXPECT_EQ(c.in == c.out, ValidUTF8(c.in));
  }
  EXPECT_EQ(3u, RuneCount("\xE2\x82\xAC"
                          "a\xFF"));
}

// ASCII is skipped eight bytes at a time: a sequence must be judged the same
// wherever it falls in a long text.
TEST(UTF8, LongTextAtEveryOffset) {
  for (std::size_t lead = 0; lead < 20; ++lead) {
    SCOPED_TRACE(lead);
    const std::string a(lead, 'a'), b(9, 'b');
    EXPECT_TRUE(ValidUTF8(a + "\xF0\x9F\x98\x80" + b));
    EXPECT_FALSE(ValidUTF8(a + "\xF0\x9F\x98" + b));
    EXPECT_FALSE(ValidUTF8(a + "\x80"));
    EXPECT_EQ(ToValidUTF8(a + "\xE2\x82" + b + "\xC3\xA9\xFF"),
              a + "\xEF\xBF\xBD\xEF\xBF\xBD" + b + "\xC3\xA9\xEF\xBF\xBD");
  }
}

}  // namespace
}  // namespace vesk::util
