#include "policy/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::policy {
namespace {

using Lines = std::vector<std::string>;

TEST(PolicyReplace, SingleLines) {
  const struct {
    std::string line;
    Lines describe;
    Lines ignored;
  } kCases[] = {
      {"deny:a#b", {"deny:a#b"}, {}},
      {"deny:a #b", {"deny:a"}, {}},
      {"deny:rm # why", {"deny:rm"}, {}},
      {"deny:rm\t# why", {"deny:rm"}, {}},
      {"# deny:rm", {}, {}},
      {"#", {}, {}},
      {"deny:  Remove-Item   -Recurse", {"deny:remove-item -recurse"}, {}},
      {"deny:RM", {"deny:rm"}, {}},
      {"Deny:rm", {}, {"Deny:rm"}},
      {"deny :rm", {}, {"deny :rm"}},
      {"DENY:rm", {}, {"DENY:rm"}},
      {"deny:", {}, {"deny:"}},
      {"deny:\"\"", {}, {"deny:\"\""}},
      {"allowonly # strict", {"allowonly"}, {}},
      {"allowonly strict", {}, {"allowonly strict"}},
      {"AllowOnly", {}, {"AllowOnly"}},
      {"allow:DIR", {"allow:dir"}, {}},
      {"allow:", {}, {"allow:"}},
      {"  \xE3\x80\x80"
       "deny:x\xC2\xA0\r",
       {"deny:x"},
       {}},  // Unicode white space trimmed
      {"foo bar #c", {}, {"foo bar"}},
      {"deny:${IFS}", {}, {"deny:${IFS}"}},  // normalises to nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Policy p;
    EXPECT_EQ(c.ignored, p.Replace(c.line));
    EXPECT_EQ(c.describe, p.Describe());
  }
}

TEST(PolicyReplace, WholeTexts) {
  const struct {
    std::string name, text;
    Lines describe;
    Lines ignored;
  } kCases[] = {
      {"empty", "", {}, {}},
      {"comments only", "# a\n  # b\n", {}, {}},
      {"blank lines", "\n\n \r\n\t\n", {}, {}},
      {"only allowonly", "allowonly\n", {"allowonly"}, {}},
      {"description order",
       "allow:dir\nallowonly\ndeny:del\n",
       {"deny:del", "allowonly", "allow:dir"},
       {}},
      {"crlf and duplicates",
       "deny:rm\r\ndeny:RM\r\nallowonly\r\nallowonly\r\n",
       {"deny:rm", "deny:rm", "allowonly"},
       {}},
      {"ignored in order", "foo\ndeny:x\nbar # c\n", {"deny:x"}, {"foo", "bar"}},
      {"no trailing newline", "deny:a\ndeny:b", {"deny:a", "deny:b"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Policy p;
    EXPECT_EQ(c.ignored, p.Replace(c.text));
    EXPECT_EQ(c.describe, p.Describe());
  }
}

TEST(PolicyReplace, ReplacesWholeRuleSet) {
  Policy p;
  EXPECT_TRUE(p.Replace("deny:rm\nallowonly\nallow:git").empty());
  EXPECT_NE("", p.Evaluate("rm x", {}));
  EXPECT_EQ((Lines{"foo", "bar"}), p.Replace("foo\nbar"));
  EXPECT_TRUE(p.Describe().empty());
  EXPECT_EQ("", p.Evaluate("rm x", {}));
}

TEST(IgnoredWarning, Text) {
  EXPECT_EQ("", IgnoredWarning({}));
  EXPECT_EQ("ignored 2 rule line(s), which match no directive in the grammar: \"foo | bar\"",
            IgnoredWarning({"foo", "bar"}));
  EXPECT_EQ("ignored 1 rule line(s), which match no directive in the grammar: \"a\\\"b\\x01\"",
            IgnoredWarning({"a\"b\x01"}));
}

TEST(Fingerprint, FirstEightBytesOfSha256OfTheExactText) {
  EXPECT_EQ("e3b0c44298fc1c14", Fingerprint(""));
  EXPECT_EQ("ba7816bf8f01cfea", Fingerprint("abc"));
  // Texts that parse the same still differ in fingerprint.
  const std::string base = "deny:rm\n";
  EXPECT_NE(Fingerprint(base), Fingerprint("deny:rm"));
  EXPECT_NE(Fingerprint(base), Fingerprint(base + "# note\n"));
  EXPECT_NE(Fingerprint(base), Fingerprint(base + "\n"));
}

// Readers see the old rule set or the new one, never a mixture: each text
// below has a deny and an allow pattern that belong together.
TEST(Policy, ConcurrentReplaceAndEvaluate) {
  Policy p;
  p.Replace("deny:aaa\nallowonly\nallow:x1");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      p.Replace(i % 2 ? "deny:bbb\nallowonly\nallow:x2" : "deny:aaa\nallowonly\nallow:x1");
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Lines d = p.Describe();
        if (!(d == Lines{"deny:aaa", "allowonly", "allow:x1"} ||
              d == Lines{"deny:bbb", "allowonly", "allow:x2"})) {
          ++mixed;
        }
        // Allowed by the first set, denied by the second's deny rule; the
        // first set's deny rule with the second's allow rule would give the
        // no-allow reason instead.
        std::string r = p.Evaluate("x1 bbb", {});
        if (!r.empty() && r != "denied by command policy (deny:bbb)") ++mixed;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, mixed.load());
}

}  // namespace
}  // namespace vesk::policy
