#include "util/duration.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

using namespace std::chrono_literals;

TEST(Duration, CompactForm) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } kCases[] = {
      {0s, "0s"},        {2s, "2s"},       {64s, "1m4s"},       {2h, "2h0m0s"},
      {1500ms, "1.5s"},  {250ms, "250ms"}, {1us, "1\xC2\xB5s"}, {7ns, "7ns"},
      {3661s, "1h1m1s"}, {-2s, "-2s"},     {60s, "1m0s"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, FormatDuration(c.d));
}

}  // namespace
}  // namespace vesk::util
