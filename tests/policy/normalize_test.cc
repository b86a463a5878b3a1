#include "policy/detail/normalize.h"

#include <gtest/gtest.h>

#include <random>

#include "util/unicode.h"
#include "util/utf8.h"

namespace vesk::policy {
namespace {

TEST(Normalize, Table) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"  RM   -RF    /  ", "rm -rf /"},
      {"r'm' -rf", "rm -rf"},
      {"r\\m -rf", "rm -rf"},
      {"\"del\" /q", "del /q"},
      {"rm${IFS}-rf", "rm -rf"},
      {"rm$IFS-rf", "rm -rf"},
      {"rm${IFS:0:1}-rf", "rm -rf"},
      {"rm${IFS%?}-rf", "rm -rf"},
      {"a\tb\r\nc", "a b c"},
      {"$IFSx", "x"},
      {"\"'\\`\"", ""},
      {"R${X}m", "r${x}m"},
      {"", ""},
      {" \t\n\v\f\r", ""},
      // Unicode: lower-casing beyond ASCII, Unicode white space folded.
      {"\xC3\x89\xE3\x80\x80X\xC2\xA0\xC2\xA0Y", "\xC3\xA9 x y"},
      // The Kelvin sign lower-cases to k, so the spelling below is a separator.
      {"a$IF\xC5\xBF", "a$if\xC5\xBF"},  // long s has no simple lower mapping to s
      {"a$\xC4\xB0"
       "FSb",
       "a b"},  // dotted capital I lower-cases to i
      // Separators are matched before quotes go, and replaced text is not rescanned.
      {"rm$I'F'S-rf", "rm$ifs-rf"},
      {"$$ifsifs", "$ ifs"},
      {"${IFS:0:1", "${ifs:0:1"},
      // Invalid bytes become U+FFFD, one each.
      {"a\xE2\x82"
       "B",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, Normalize(c.in));
  }
}

// The four steps one after another, as plainly as they can be written.
std::string referenceNormalize(std::string_view text) {
  const std::string lower = util::ToLower(text);
  std::string replaced;
  const std::string_view seps[] = {"${ifs:0:1}", "${ifs%?}", "${ifs}", "$ifs"};
  for (std::size_t i = 0; i < lower.size();) {
    bool hit = false;
    for (auto sep : seps) {
      if (std::string_view(lower).substr(i, sep.size()) == sep) {
        replaced += ' ';
        i += sep.size();
        hit = true;
        break;
      }
    }
    if (!hit) replaced += lower[i++];
  }
  std::string kept;
  for (char c : replaced) {
    if (c != '"' && c != '\'' && c != '\\' && c != '`') kept += c;
  }
  std::string out, word;
  for (std::size_t i = 0; i <= kept.size();) {
    util::Rune r = i < kept.size() ? util::DecodeRune(kept, i) : util::Rune{' ', 1, true};
    if (util::IsSpaceRune(r.cp)) {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(kept, i, r.len);
    }
    i += r.len;
  }
  return out;
}

TEST(Normalize, AgreesWithTheStepsDoneOneByOne) {
  const std::string_view pieces[] = {
      "$",        "{",           "}",        "ifs",          "IFS",      "I",    "f",    ":0:1",
      "%?",       "\"",          "'",        "\\",           "`",        " ",    "\t",   "\n",
      "a",        "Z",           "\xC4\xB0", "\xE3\x80\x80", "\xC2\x85", "\xE2", "\x82", "\xFF",
      "\xC3\x89", "\xE2\x84\xAA"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = rng() % 12; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(referenceNormalize(text), Normalize(text)) << ::testing::PrintToString(text);
  }
}

TEST(HasSubstitution, Table) {
  const struct {
    std::string in;
    bool want;
  } kCases[] = {
      {"echo $(id)", true}, {"diff <(a) b", true}, {"tee >(b)", true}, {"echo $x", false},
      {"(a)", false},       {"", false},           {"$", false},       {"( $ (", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, HasSubstitution(c.in));
  }
}

TEST(ExpandAway, Table) {
  const struct {
    std::string in, repl, out;
  } kCases[] = {
      {"r${x}m", "", "rm"},        {"r${x}m", " ", "r m"},       {"a${b${c}}d", "", "ad"},
      {"a${b", "", "a${b"},        {"$x{y}", "", "$x{y}"},       {"a${b}c${d", "X", "aXc${d"},
      {"${}${{}}x$", "-", "--x$"}, {"a${b${c}", "", "a${b${c}"},  // the outer one never closes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, ExpandAway(c.in, c.repl));
  }
}

TEST(FlattenBraces, Table) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"{rm,-rf,/}", " rm -rf / "},
      {"a{b}c", "a{b}c"},
      {"{a,b", "{a,b"},
      {"{a,{b,c}}", " a {b c }"},
      {"x{a,b}y{c}z{d,e", "x a b y{c}z{d,e"},
      {"}{,}", "}   "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, FlattenBraces(c.in));
  }
}

TEST(AnsiCDecoded, Table) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"plain 'text' \\x", "plain 'text' \\x"},
      {"$'\\x72\\x6d' -rf /", "rm -rf /"},
      {"$'r\\'m'", "r'm"},
      {"$'abc", "$'abc"},
      {"a$'x'b$'y", "axb$'y"},
      {"$'\\", "$'\\"},         // trailing backslash, no closing quote
      {"$'a\\\\'b'", "a\\b'"},  // escaped backslash, then the quote closes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, AnsiCDecoded(c.in));
  }
}

TEST(UnescapeANSI, Table) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"\\x4", "\x04"},
      {"\\x", "\\x"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\x414", "A4"},
      {"\\q", "\\q"},
      {"\\0", "\\0"},
      {"\\xff", "\xC3\xBF"},  // U+00FF in UTF-8, not the byte 0xFF
      {"\\U0001F600", "\xF0\x9F\x98\x80"},
      {"\\UFFFFFFFF", "\xEF\xBF\xBD"},
      {"\\U110000", "\xEF\xBF\xBD"},
      {"\\uD800", "\xEF\xBF\xBD"},
      {"\\\"\\'\\?\\\\", "\"'?\\"},
      {"\\e\\E\\a\\b\\f\\n\\r\\t\\v", "\x1b\x1b\a\b\f\n\r\t\v"},
      {"\\ug", "\\ug"},
      {"\\Uz", "\\Uz"},
      {"ab\\", "ab\\"},
      {"\\c[", "\\c["},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, UnescapeANSI(c.in));
  }
}

TEST(ParseHexDigits, Table) {
  const struct {
    std::string in;
    std::size_t most;
    std::uint64_t value;
    std::size_t n;
  } kCases[] = {
      {"41zz", 2, 0x41, 2}, {"g", 2, 0, 0},     {"fff0", 3, 0xfff, 3},
      {"", 4, 0, 0},        {"aB", 8, 0xab, 2}, {"FFFFFFFF1", 8, 0xFFFFFFFF, 8},
      {"7", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto [v, n] = parseHexDigits(c.in, c.most);
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(c.n, n);
  }
}

// Shapes that make a naive rescanning implementation quadratic: they must
// still produce their (simple) results promptly.
TEST(Rewrites, AdversarialShapesStayCorrect) {
  const std::size_t n = 1 << 20;
  std::string opens(n, '{');
  EXPECT_EQ(opens, FlattenBraces(opens));
  EXPECT_EQ("$" + opens, ExpandAway("$" + opens, ""));
  std::string dollarBraces;
  for (std::size_t i = 0; i < n / 2; ++i) dollarBraces += "${";
  EXPECT_EQ(dollarBraces, ExpandAway(dollarBraces, ""));
  std::string quotes;
  for (std::size_t i = 0; i < n / 2; ++i) quotes += "$'";
  // Each "$'$'" is one construct whose body is a dollar sign.
  EXPECT_EQ(std::string(n / 4, '$'), AnsiCDecoded(quotes));
}

}  // namespace
}  // namespace vesk::policy
