#include "util/codec.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCaseOnly) {
  EXPECT_EQ("00ff10ab", HexEncode(std::string("\x00\xff\x10\xab", 4)));
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"00ff", true}, {"00FF", true},    {"", true},     {"0", false},
      {"0g", false},  {"00ff\n", false}, {" 00", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ok, HexDecode(c.text).has_value());
  }
  EXPECT_EQ(std::string("\x00\xff", 2), *HexDecode("00FF"));
}

TEST(Base64, RoundTripsWithPaddingAndRejectsNoise) {
  const struct {
    std::string plain, encoded;
  } kVectors[] = {
      // RFC 4648 section 10
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : kVectors) {
    EXPECT_EQ(v.encoded, Base64Encode(v.plain));
    EXPECT_EQ(v.plain, *Base64Decode(v.encoded));
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zh==", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace vesk::util
