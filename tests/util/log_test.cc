#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vesk::util {
namespace {

TEST(Log, OneTimestampedLinePerCall) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("agent: connected to %s", "wss://cp");
  SetLogSink(old);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d agent: connected to wss://cp\n)")))
      << lines[0];
}

}  // namespace
}  // namespace vesk::util
