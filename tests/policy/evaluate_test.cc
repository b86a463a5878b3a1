#include <gtest/gtest.h>

#include "policy/detail/split.h"
#include "policy/policy.h"

namespace vesk::policy {
namespace {

using Lines = std::vector<std::string>;

const std::string kBacktick =
    "denied by command policy (allowlist mode: backtick command substitution, which an allow "
    "rule cannot authorize)";
const std::string kEmpty = "denied by command policy (allowlist mode: empty command)";

std::string deny(const std::string& p) { return "denied by command policy (deny:" + p + ")"; }
std::string noAllow(const std::string& quoted) {
  return "denied by command policy (allowlist mode: no allow: rule matches " + quoted + ")";
}
std::string nested(const std::string& quoted) {
  return "denied by command policy (allowlist mode: " + quoted +
         " starts a nested command, which an allow rule cannot authorize; use argv mode for a "
         "literal)";
}

struct Case {
  std::string name;
  std::string command;
  Lines argv;
  std::string reason;
};

void runCases(const std::string& rules, const std::vector<Case>& cases) {
  Policy p;
  EXPECT_TRUE(p.Replace(rules).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason, p.Evaluate(c.command, c.argv));
  }
}

TEST(Evaluate, EmptyPolicyAllowsEverything) {
  runCases("", {{"empty", "", {}, ""},
                {"anything", "rm -rf / `x` $(y)", {}, ""},
                {"argv", "", {"rm", "-rf"}, ""}});
}

TEST(Evaluate, DenyRuleEvasions) {
  runCases("deny:rm", {
                          {"substring", "perform x", {}, deny("rm")},
                          {"quoted", "R'M' x", {}, deny("rm")},
                          {"backslash", "r\\m x", {}, deny("rm")},
                          {"second command", "echo a; rm b", {}, deny("rm")},
                          {"clean", "dir", {}, ""},
                          {"empty", "", {}, ""},
                      });
  runCases("deny:rm -rf", {
                              {"ifs", "rm${IFS}-rf /", {}, deny("rm -rf")},
                              {"spaces and case", "rm   -RF /", {}, deny("rm -rf")},
                              {"empty expansion", "r${u}m -rf /", {}, deny("rm -rf")},
                              {"nested expansion", "r${a${b}}m -rf /", {}, deny("rm -rf")},
                              {"expansion as space", "rm${x}-rf /", {}, deny("rm -rf")},
                              {"brace list", "{rm,-rf,/}", {}, deny("rm -rf")},
                              {"ansi-c", "$'\\x72\\x6d' -rf /", {}, deny("rm -rf")},
                              {"ansi-c unicode", "$'\\u0072m' -rf", {}, deny("rm -rf")},
                              {"two lines", "rm\n-rf", {}, deny("rm -rf")},
                              {"vertical tab", "rm\v-rf", {}, deny("rm -rf")},
                              {"unicode space", "rm\xE3\x80\x80-rf", {}, deny("rm -rf")},
                              {"not quite", "rm -r -f", {}, ""},
                          });
  runCases("deny:del", {{"argv joined", "", {"cmd", "/c", "DEL x"}, deny("del")},
                        {"argv wins over text", "del", {"dir"}, ""}});
}

TEST(Evaluate, FirstPatternInRulesOrderNamesTheReason) {
  // "b" occurs in the plain rendering, "a" only in the brace rendering: the
  // earlier rule still wins.
  runCases("deny:x a y\ndeny:b", {{"order", "b {x,a,y}", {}, deny("x a y")}});
  runCases("deny:\"RM\" -RF", {{"normalised pattern", "rm -rf x", {}, deny("rm -rf")}});
}

TEST(Evaluate, AllowListMode) {
  runCases("allowonly\nallow:git",
           {
               {"exact", "git", {}, ""},
               {"with args", "git status", {}, ""},
               {"gitk", "gitk", {}, noAllow("\"gitk\"")},
               {"gitx", "gitx", {}, noAllow("\"gitx\"")},
               {"second command", "git status; whoami", {}, noAllow("\"whoami\"")},
               {"pipe", "git log | more", {}, noAllow("\"more\"")},
               {"and-and", "git a && git b || git c & git d", {}, ""},
               {"two lines", "git a\n\n  GIT b", {}, ""},
               {"crlf lines", "git a\r\ngit b\r\n", {}, ""},
               {"lone carriage return", "git status\rwhoami", {}, noAllow("\"whoami\"")},
               {"quoted separator", "git \"a;b\"", {}, noAllow("\"b\"")},
               {"nested", "git log $(whoami)", {}, nested("\"git log $(whoami)\"")},
               {"process substitution", "git diff <(x)", {}, nested("\"git diff <(x)\"")},
               {"backtick", "git log `whoami`", {}, kBacktick},
               {"lone backtick", "`", {}, kBacktick},
               {"empty text", "", {}, kEmpty},
               {"separators only", ";;", {}, kEmpty},
               {"quotes and space", "\"\" '' \\ \n", {}, kEmpty},
               {"argv literal", "", {"git", "log", "$(whoami)"}, ""},
               {"argv backtick", "", {"git", "`x`"}, ""},
               {"argv empty argument", "", {""}, noAllow("\"\"")},
               {"argv not covered", "", {"gitk"}, noAllow("\"gitk\"")},
               {"no-allow before nested", "whoami $(id)", {}, noAllow("\"whoami $(id)\"")},
           });
  runCases("allowonly\nallow:git status",
           {
               {"longer", "git status -s", {}, ""},
               {"joined", "git statusx", {}, noAllow("\"git statusx\"")},
               {"shorter", "git", {}, noAllow("\"git\"")},
           });
  runCases("allowonly", {{"denies all", "git", {}, noAllow("\"git\"")}, {"empty", "", {}, kEmpty}});
}

TEST(Evaluate, DenyRulesComeBeforeAllowListMode) {
  runCases("allowonly\nallow:git\ndeny:whoami",
           {
               {"deny wins", "whoami `x`", {}, deny("whoami")},
               {"deny in allowed command", "git log whoami", {}, deny("whoami")},
           });
}

// Readings closer to the shell's: every construct that can expand to nothing
// does so at once, brace lists multiply out. The per-shell proof is in
// shell_evasion_test.cc; these pin the reasons.
TEST(Evaluate, ShellReadings) {
  std::string bomb = "zq";
  for (int i = 0; i < 40; ++i) bomb += "{a,b}";
  runCases("deny:zapx\ndeny:other",
           {
               {"all rewrites at once", "z`:`${u}$@{a..a}p\\\nx", {}, deny("zapx")},
               {"default word", "${u:-z}apx", {}, deny("zapx")},
               {"in a later command", "echo; z$1apx", {}, deny("zapx")},
               // Past the brace budget nothing can be said: refused under the first rule.
               {"brace lists past the budget", bomb, {}, deny("zapx")},
               {"everyday", "echo \"$HOME\" {a,b} $(date) $'\\t' >/dev/null", {}, ""},
           });
  // The price, stated: a rule against a literal also refuses texts in which
  // a variable could complete it.
  runCases("deny:rm -rf /",
           {
               {"unbraced variable", "rm -rf $dir/cache", {}, deny("rm -rf /")},
               {"quoted variable", "rm -rf \"$HOME\"/.cache", {}, deny("rm -rf /")},
               {"literal path", "rm -rf ./cache", {}, ""},
           });
  runCases(
      "allowonly\nallow:okcmd",
      {
          {"field separator glued to the word", "$IFSokcmd zapx", {}, noAllow("\"okcmd zapx\"")},
          {"quoted command word", "'okcmd' x", {}, noAllow("\"okcmd x\"")},
          {"function definition", "okcmd () ( zapx ); okcmd", {}, noAllow("\"okcmd () ( zapx )\"")},
          {"output to a file", "okcmd > ~/.profile", {}, noAllow("\"okcmd > ~/.profile\"")},
          {"second piece writes a file", "okcmd; okcmd >x", {}, noAllow("\"okcmd >x\"")},
          {"null device", "okcmd >/dev/null 2>/dev/null", {}, ""},
          {"assignment in an expansion", "okcmd ${a:=$}", {}, noAllow("\"okcmd ${a:=$}\"")},
          {"default value without assignment", "okcmd ${a:-x}", {}, ""},
          {"quoted redirection sign", "okcmd 'a > b' \\>", {}, ""},
          {"nested after decoding",
           "okcmd ${x[$'\\x24(zapx)']}",
           {},
           nested("\"okcmd ${x[$x24(zapx)]}\"")},
          {"backticks after decoding",
           "okcmd $'\\x60zapx\\x60'",
           {},
           nested("\"okcmd $x60zapxx60\"")},
          {"brace lists past the budget", "okcmd " + bomb, {}, noAllow("\"okcmd " + bomb + "\"")},
          {"argv is judged alone (no shell reads it)", "", {"$IFSokcmd", ">x"}, ""},
      });
  runCases("allowonly\nallow:git status",
           {
               {"an argument read away", "git $IFSstatus push", {}, noAllow("\"git status push\"")},
               {"expansions in later arguments", "git status ${u} $x", {}, ""},
           });
}

// Thousands of patterns against a megabyte of near-misses: a search per
// pattern would take minutes here; the result must still be exact.
TEST(Evaluate, LargeRuleSetsAgainstLargeCommands) {
  std::string rules = "allowonly\n";
  for (int i = 0; rules.size() < 60000; ++i) {
    rules += "deny:zq" + std::to_string(i) + "x\nallow:zq" + std::to_string(i) + "\n";
  }
  Policy p;
  ASSERT_TRUE(p.Replace(rules).empty());
  std::string cmd;
  for (int i = 0; cmd.size() < (1 << 20); ++i) cmd += "zq" + std::to_string(i % 2000) + " {a,b};";
  EXPECT_EQ("", p.Evaluate(cmd, {}));
  EXPECT_EQ(noAllow("\"zq\""), p.Evaluate(cmd + "zq", {}));
  EXPECT_EQ(deny("zq1999x"), p.Evaluate(cmd + "${a}zq1999${{b}}x", {}));
}

TEST(SplitLines, Commands) {
  const struct {
    std::string text;
    Lines want;
  } kCases[] = {
      {"", {}},
      {"echo \"a;b\"", {"echo a", "b"}},
      {"a && b || c | d & e ; f", {"a", "b", "c", "d", "e", "f"}},
      {"A\r\n\r\n B \n;;\n", {"a", "b"}},
      {"x\xE2\x80\xA8y", {"x y"}},  // U+2028 is white space, not a line break
      {"a\rb\r\nc", {"a", "b", "c"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, SplitLines(c.text));
  }
  EXPECT_EQ((Lines{"a", "b c"}), SplitCommands("a;\n|b c &"));
}

TEST(DenyRenderings, OrderAndDuplicates) {
  const struct {
    std::string text;
    Lines want;
  } kCases[] = {
      {"RM -rf", {"rm -rf"}},
      {"r${u}m", {"r${u}m", "rm", "r m"}},
      {"${u}rm", {"${u}rm", "rm"}},  // both expansions normalise alike
      {"$'\\x41'", {"$x41", "a"}},
      {"'a' \\b", {"a b"}},  // quote and backslash, but nothing to decode
      {"{a,b}", {"{a,b}", "a b"}},
      {"{a}, b", {"{a}, b"}},
      // All five, in order: plain, expansion removed, expansion as a space,
      // ANSI-C decoded, braces flattened.
      {"q${x}{a,b}$'\\x41'",
       {"q${x}{a,b}$x41", "q{a,b}$x41", "q {a,b}$x41", "q${x}{a,b}a", "q${x} a b $x41"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, DenyRenderings(c.text));
  }
}

}  // namespace
}  // namespace vesk::policy
