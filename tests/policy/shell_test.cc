#include "policy/detail/shell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::policy {
namespace {

TEST(ShellDecoded, AllRewritesInOnePass) {
  const struct {
    std::string text, empty, space;
  } kCases[] = {
      {"z$@apx", "zapx", "z apx"},
      {"z$u'apx'", "z'apx'", "z 'apx'"},
      {"z$HOMEapx", "z", "z "},  // the name runs on: HOMEapx
      {"z\\\napx", "zapx", "zapx"},
      {"z\\\\\napx", "z\\\\\napx", "z\\\\\napx"},  // an escaped backslash, then a newline
      {"'$u'\"$u\"", "'$u'\"\"", "'$u'\" \""},
      {"'a\\\nb'", "'a\\\nb'", "'a\\\nb'"},  // no continuation in single quotes
      {"$'\\172'a", "za", "za"},
      {"\"$'x'\"", "\"$'x'\"", "\"$'x'\""},  // no ANSI-C quoting in double quotes
      {"z$\"apx\"", "z\"apx\"", "z\"apx\""},
      {"${u:-zap}x", "zapx", "zapx"},
      {"${a:-${b:=z}a}px", "zapx", "zapx"},
      {"z${u:+q}apx", "zapx", "zqapx"},
      {"z${#u}${!u}${u%x}apx", "zapx", "z   apx"},
      {"rm${IFS}-rf$IFS/", "rm -rf /", "rm -rf /"},
      {"rm${IFS:0:1}-rf", "rm -rf", "rm -rf"},
      {"a$(echo ')' \"(\")b", "ab", "a b"},
      {"a$((1+(2)))b", "ab", "a b"},
      {"a`echo \\``b", "ab", "a b"},
      {"a\\$u", "a\\$u", "a\\$u"},
      {"a$", "a$", "a$"},
      {"a$#b", "a$#b", "a$#b"},
      // Unterminated: the rest stays as written.
      {"a$u$(b", "a$(b", "a $(b"},
      {"a${b", "a${b", "a${b"},
      {"a$'b", "a$'b", "a$'b"},
      {"a'b$u", "a'b$u", "a'b$u"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.empty, ShellDecoded(c.text, Unknown::kEmpty));
    EXPECT_EQ(c.space, ShellDecoded(c.text, Unknown::kSpace));
  }
}

TEST(DecodeANSIC, EscapesBashDecodes) {
  const struct {
    std::string body, want;
  } kCases[] = {
      {"\\172apx", "zapx"},
      {"\\0172",
       "\x0f"
       "2"},              // at most three octal digits
      {"\\777", "\xff"},  // a byte, not a code point
      {"\\x7a\\x7A", "zz"},
      {"\\xc3\\xa9", "\xc3\xa9"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\U0001F600", "\xf0\x9f\x98\x80"},
      {"\\cA\\c[", "\x01\x1b"},
      {"a\\0b\\x00c", "abc"},
      {"\\'\\\"\\\\\\?\\e\\n", "'\"\\?\x1b\n"},
      {"\\q\\x\\u", "\\q\\x\\u"},
      {"\\", "\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.want, DecodeANSIC(c.body));
  }
}

TEST(BraceExpanded, ExpandsAsBashDoes) {
  const struct {
    std::string text, want;
  } kCases[] = {
      {"{z,}apx", "zapx apx"},
      {"z{a,}px", "zapx zpx"},
      {"{a,{b,c}}", "a b c"},
      {"x{a,b}{1,2}", "xa1 xa2 xb1 xb2"},
      {"x{1..3}", "x1 x2 x3"},
      {"{c..a}", "c b a"},
      {"{3..-1..2}", "3 1 -1"},
      {"{01..3}", "01 02 03"},
      {"{a{b,c}}", "{ab} {ac}"},
      {"a{b}c {a,b", "a{b}c {a,b"},
      {"{1..a} {..} {}", "{1..a} {..} {}"},
      {"echo {a,b};x>{c,d}", "echo a b;x>c d"},
      {"${a,b}", "${a,b}"},
      {"{a${x},b}", "a${x} b"},
      {"{a${x,b}", "{a${x,b}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    BraceBudget budget{1 << 20};
    EXPECT_EQ(c.want, BraceExpanded(c.text, budget));
  }
}

TEST(BraceExpanded, StopsWhenTheBudgetIsSpent) {
  std::string bomb;
  for (int i = 0; i < 40; ++i) bomb += "{a,b}";
  BraceBudget budget{1 << 20};
  EXPECT_EQ(std::nullopt, BraceExpanded(bomb, budget));
  BraceBudget range{1 << 20};
  EXPECT_EQ(std::nullopt, BraceExpanded("{1..999999999999999}", range));
  // The budget is shared: what one call spent, the next cannot.
  BraceBudget shared{64};
  EXPECT_EQ("a b c d", BraceExpanded("{a,b,c,d}", shared));
  EXPECT_EQ(std::nullopt, BraceExpanded("{a,b,c,d}{a,b,c,d}", shared));
}

TEST(CommandPieces, PlainWordsFunctionsRedirections) {
  const struct {
    std::string piece;
    bool plain;
  } kWords[] = {
      {"okcmd x", true},
      {" \tokcmd", true},
      {"/usr/bin/git-lfs x", true},
      {"\xc3\xa9t\xc3\xa9 x", true},
      {"$IFSokcmd zapx", false},
      {"'okcmd'", false},
      {"ok\\cmd", false},
      {"a=b okcmd", false},
      {"{okcmd,x}", false},
      {"ok*", false},
      {"okcmd()", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : kWords) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(c.plain, PlainCommandWord(c.piece));
  }
  EXPECT_TRUE(DefinesFunction("okcmd () ( zapx )"));
  EXPECT_TRUE(DefinesFunction(" f\t("));
  EXPECT_FALSE(DefinesFunction("okcmd a (b)"));
  EXPECT_FALSE(DefinesFunction("okcmd"));

  EXPECT_TRUE(AssignsInExpansion("x ${a=b}"));
  EXPECT_TRUE(AssignsInExpansion("x \"${a_1:=b}\""));
  EXPECT_TRUE(AssignsInExpansion("x ${a[$i]:=b}"));
  EXPECT_FALSE(AssignsInExpansion("x ${a:-b=c} ${#a} ${a} $a=b a=b ${=a} ${a"));

  using Offsets = std::vector<std::size_t>;
  const struct {
    std::string text;
    Offsets want;
  } kRedirects[] = {
      {"okcmd > f", {6}},
      {"okcmd >/dev/null 2>/dev/null &>/dev/null", {}},
      {"okcmd 2>&1 >&2 1>&- >& 2", {}},
      {"okcmd >& f", {6}},
      {"okcmd >&2x", {6}},
      {"okcmd >/dev/nullx", {6}},
      {"grep 'a > b' \"c>d\" e\\>f $'\\'>'", {}},
      {"a <> f", {3}},
      {"diff <(a) >(b)", {}},
      {"x >>f; y >|g", {2, 9}},
      {"x >", {2}},
  };
  for (const auto& c : kRedirects) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, OutputRedirections(c.text));
  }
}

}  // namespace
}  // namespace vesk::policy
