#include "util/text.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(Text, PaddingCountsCodePoints) {
  EXPECT_EQ("\xE2\x80\x94  ", PadRight("\xE2\x80\x94", 3));
  EXPECT_EQ("toolong", PadRight("toolong", 3));
  EXPECT_EQ("  x", PadLeft("x", 3));
  EXPECT_EQ("a, b", Join({"a", "b"}, ", "));
  EXPECT_EQ("", Join({}, ", "));
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ("example.com:80 Ã", AsciiLower("ExAmple.COM:80 Ã"));
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldAscii("Content-Length", "Content-Lengths"));
  EXPECT_FALSE(EqualFoldAscii("Ã", "Ã©"));  // not Unicode folding
  EXPECT_FALSE(EqualFoldAscii("[", "{"));      // 0x5B and 0x7B differ by case bit only
}

}  // namespace
}  // namespace vesk::util
