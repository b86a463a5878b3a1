#include "util/flags.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

struct Parsed {
  std::string server, key, printed;
  std::vector<std::string> rest;
  bool ok;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("register", [&](std::string_view t) { p.printed += t; });
  fs.String("server", &p.server, "https://env", "control plane base URL");
  fs.String("api-key", &p.key, "", "an API key (`-` reads it from stdin)");
  p.ok = fs.Parse(args).ok();
  p.rest = fs.Rest();
  return p;
}

TEST(FlagSet, FormsAndStops) {
  const struct {
    std::vector<std::string> args;
    std::string server, key;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, "https://env", "", {}},
      {{"-server", "a"}, "a", "", {}},
      {{"--server=b", "--api-key", "-"}, "b", "-", {}},
      {{"--server="}, "", "", {}},
      {{"word", "--api-key", "k"}, "https://env", "", {"word", "--api-key", "k"}},
      {{"--", "--api-key", "k"}, "https://env", "", {"--api-key", "k"}},
      {{"-", "--api-key", "k"}, "https://env", "", {"-", "--api-key", "k"}},
      {{"--api-key", "--server"}, "https://env", "--server", {}},
  };
  for (const auto& c : kCases) {
    Parsed p = parse(c.args);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(c.server, p.server);
    EXPECT_EQ(c.key, p.key);
    EXPECT_EQ(c.rest, p.rest);
    EXPECT_EQ("", p.printed);
  }
}

TEST(FlagSet, ComplaintsPrintTheFlagList) {
  const std::string list =
      "Usage of register:\n"
      "  -api-key -\n    \tan API key (- reads it from stdin)\n"
      "  -server string\n    \tcontrol plane base URL (default \"https://env\")\n";
  const struct {
    std::vector<std::string> args;
    std::string printed;
  } kCases[] = {
      {{"--server", "x", "--bogus"}, "flag provided but not defined: -bogus\n" + list},
      {{"--server"}, "flag needs an argument: -server\n" + list},
      {{"---x"}, "bad flag syntax: ---x\n" + list},
      {{"-h"}, list},
      {{"--help"}, list},
  };
  for (const auto& c : kCases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(c.printed, p.printed);
  }
  // Flags before the bad one keep their values.
  EXPECT_EQ("x", parse({"--server", "x", "--bogus"}).server);
}

}  // namespace
}  // namespace vesk::util
