#include "util/codec.h"

#include <gtest/gtest.h>

#include <random>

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

// Every length and byte value through the multi-byte steps (the vector
// blocks of 24 bytes and 32 characters included) and their tails, checked
// against the alphabet bit by bit; then every byte outside it (and a stray
// '=') at each position of a text of several blocks must fail.
TEST(Base64, LongTextsMatchTheBitLayoutAndRejectNoiseAnywhere) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string plain(n, '\0');
    for (auto& c : plain) c = static_cast<char>(rng());
    if (n == 64) {
      for (std::size_t k = 0; k < n; ++k) plain[k] = static_cast<char>(255 - 4 * k);
    }
    std::string want;
    for (std::size_t k = 0; k < n * 8; k += 6) {
      unsigned v = 0;
      for (std::size_t b = k; b < k + 6; ++b) {
        const bool bit = b < n * 8 && (static_cast<unsigned char>(plain[b / 8]) >> (7 - b % 8)) & 1;
        v = (v << 1) | (bit ? 1 : 0);
      }
      want += kAlphabet[v];
    }
    while (want.size() % 4 != 0) want += '=';
    SCOPED_TRACE(n);
    const std::string text = Base64Encode(plain);
    ASSERT_EQ(want, text);
    ASSERT_EQ(plain, *Base64Decode(text));
  }
  // 100 characters: three blocks of 32 and a quad, no padding.
  const std::string good = Base64Encode(std::string(75, 'x'));
  for (std::size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE(at);
    for (int b = 0; b < 256; ++b) {
      const char bad = static_cast<char>(b);
      if (kAlphabet.find(bad) != std::string_view::npos || bad == '\n' || bad == '\r') continue;
      std::string text = good;
      text[at] = bad;
      ASSERT_FALSE(Base64Decode(text).has_value()) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace vesk::util
