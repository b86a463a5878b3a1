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

}  // namespace
}  // namespace vesk::util
