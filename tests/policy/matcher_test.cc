#include "policy/matcher.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk::policy {
namespace {

std::size_t naiveFirst(const std::vector<std::string>& patterns, std::string_view text) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i].empty() && text.find(patterns[i]) != std::string_view::npos) return i;
  }
  return PatternSet::kNone;
}

bool naiveCovers(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    if (text == p ||
        (text.size() > p.size() && text.substr(0, p.size()) == p && text[p.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

TEST(PatternSet, FirstOccurringIsTheEarliestPatternInRulesOrder) {
  PatternSet set({"rm -rf", "rm", "", "del", "rm"});
  EXPECT_EQ(0u, set.FirstOccurring("sudo rm -rf /"));
  EXPECT_EQ(1u, set.FirstOccurring("perform x"));
  EXPECT_EQ(3u, set.FirstOccurring("del x; echo"));
  EXPECT_EQ(PatternSet::kNone, set.FirstOccurring("dir"));
  EXPECT_EQ(PatternSet::kNone, set.FirstOccurring(""));
  EXPECT_EQ(PatternSet::kNone, PatternSet().FirstOccurring("anything"));
}

TEST(PatternSet, CoversCommandAtWordBoundary) {
  PatternSet set({"git", "git status", "ls -l"});
  const struct {
    std::string cmd;
    bool want;
  } kCases[] = {
      {"git", true},         {"git status", true}, {"git status -s", true}, {"gitk", false},
      {"git statusx", true},  // covered by "git" followed by a space
      {"ls -l", true},       {"ls -la", false},    {"ls", false},           {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(c.want, set.CoversCommand(c.cmd));
  }
}

// Failure links are where a hand-built automaton goes wrong: compare with the
// obvious search on random texts over a tiny alphabet, where overlaps abound.
TEST(PatternSet, AgreesWithNaiveSearch) {
  std::mt19937 rng(12345);
  auto word = [&](std::size_t maxLen) {
    std::string s(rng() % (maxLen + 1), 'a');
    for (auto& c : s) c = "ab \xFF"[rng() % 4];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> patterns(1 + rng() % 8);
    for (auto& p : patterns) p = word(5);
    PatternSet set(patterns);
    for (int t = 0; t < 10; ++t) {
      std::string text = word(30);
      ASSERT_EQ(naiveFirst(patterns, text), set.FirstOccurring(text)) << text;
      ASSERT_EQ(naiveCovers(patterns, text), set.CoversCommand(text)) << text;
    }
  }
}

TEST(PatternSet, WideBranchingNodes) {
  std::vector<std::string> patterns;
  for (int b = 255; b >= 0; --b) patterns.push_back(std::string("x") + static_cast<char>(b));
  PatternSet set(patterns);
  for (int b = 0; b < 256; ++b) {
    std::string text = std::string("yyx") + static_cast<char>(b);
    EXPECT_EQ(static_cast<std::size_t>(255 - b), set.FirstOccurring(text));
  }
}

}  // namespace
}  // namespace vesk::policy
