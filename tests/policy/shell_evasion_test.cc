// Command texts written to slip past a rule, judged by the policy and run by
// real shells with recording stand-ins on PATH: whatever the policy lets
// through must not run the program a rule keeps out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/run_process.h"
#include "fixture/temp_dir.h"
#include "policy/policy.h"

namespace vesk::policy {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

const char* const kShells[] = {"/bin/dash", "/bin/bash"};

// A scratch home, and a bin directory of stand-ins that append their name to
// a record file outside the home.
class Sandbox {
 public:
  Sandbox() {
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::create_directory(home());
    for (const char* name : {"zapx", "okcmd"}) {
      std::ofstream(dir_ / ("bin/" + std::string(name)))
          << "#!/bin/sh\necho " << name << " >> '" << record() << "'\n";
      std::filesystem::permissions(dir_ / ("bin/" + std::string(name)),
                                   std::filesystem::perms::owner_all);
    }
  }

  // What running text in shell did: the programs that ran, in order, and
  // the files the text made in the home.
  std::string run(const char* shell, const std::string& text) {
    std::filesystem::remove(record());
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      std::filesystem::remove_all(e.path());
    }
    ProcessOptions opts;
    opts.env["PATH"] = dir_ / "bin" + ":/usr/bin:/bin";
    opts.env["HOME"] = home();
    opts.env["ENV"] = std::nullopt;
    opts.env["BASH_ENV"] = std::nullopt;
    auto r = RunProcess({shell, "-c", text}, opts);
    EXPECT_FALSE(r.killed_by_signal) << shell << " -c " << text;
    std::ostringstream seen;
    std::ifstream in(record());
    seen << in.rdbuf();
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      seen << "file " << e.path().filename().string() << "\n";
    }
    return seen.str();
  }

 private:
  std::string home() const { return dir_ / "home"; }
  std::string record() const { return dir_ / "record"; }
  TempDir dir_;
};

struct Row {
  std::string name;
  std::string text;
};

// Every row must get past the normal forms alone and must reach its target
// in at least one of the shells (else it proves nothing); the policy must
// refuse it.
void expectRefusedEvasions(const std::string& rules, const std::string& forbidden,
                           const std::vector<Row>& rows) {
  Policy p;
  ASSERT_TRUE(p.Replace(rules).empty());
  Sandbox box;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.text);
    bool reached = false;
    for (const char* shell : kShells) {
      std::string seen = box.run(shell, row.text);
      reached = reached || seen.find(forbidden) != std::string::npos;
    }
    EXPECT_TRUE(reached) << "no shell ran it: the row tests nothing";
    EXPECT_NE("", p.Evaluate(row.text, {}));
  }
}

// Everyday texts stay allowed, and (the property again) running them
// reaches nothing forbidden.
void expectAllowedAndHarmless(const std::string& rules, const std::vector<Row>& rows) {
  Policy p;
  ASSERT_TRUE(p.Replace(rules).empty());
  Sandbox box;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.text);
    EXPECT_EQ("", p.Evaluate(row.text, {}));
    for (const char* shell : kShells) {
      std::string seen = box.run(shell, row.text);
      EXPECT_EQ(std::string::npos, seen.find("zapx")) << shell;
      EXPECT_EQ(std::string::npos, seen.find("file ")) << shell;
    }
  }
}

TEST(ShellEvasion, DenyRuleOneRewrite) {
  expectRefusedEvasions("deny:zapx", "zapx",
                        {
                            {"positional parameters", "z$@apx"},
                            {"unset name ended by a quote", "z$u'apx'"},
                            {"quoted positional parameters", "z\"$@\"apx"},
                            {"positional parameter", "z$1apx"},
                            {"all parameters", "z$*apx"},
                            {"last background pid", "z$!apx"},
                            {"line continuation", "z\\\napx"},
                            {"empty command substitution", "z$(:)apx"},
                            {"substitution with a quoted paren", "z$(: ')')apx"},
                            {"empty backticks", "z`:`apx"},
                            {"octal escape", "$'\\172apx'"},
                            {"ansi-c without escapes", "z$'apx'"},
                            {"locale quoting", "z$\"apx\""},
                            {"brace list before", "{z,}apx"},
                            {"brace list inside", "z{a,}px"},
                            {"brace sequence", "z{a..a}px"},
                            {"default value", "${u:-z}apx"},
                            {"alternative value of a set variable", "${HOME:+z}apx"},
                        });
}

TEST(ShellEvasion, DenyRuleRewritesCombined) {
  expectRefusedEvasions("deny:zapx", "zapx",
                        {
                            {"expansion and ansi-c", "z${u}$'\\x61'px"},
                            {"expansion and brace list", "z${u}{a,}px"},
                            {"alternative value and ansi-c", "z${u:+q}$'a'px"},
                            {"ansi-c, expansion, octal", "$'\\x7a'${u}a$'\\160x'"},
                            {"expansion inside a brace list", "{z${u},}a$'p'x"},
                            {"substitution, brace list, ansi-c", "z$(:){a,}$'p'x"},
                            {"brace list building an expansion", "z{$,}u'apx'"},
                            {"expansion inside the brace list", "z{a${u},}px"},
                            {"five at once", "z`:`${u}$@{a..a}p\\\nx"},
                        });
}

TEST(ShellEvasion, AllowListMode) {
  expectRefusedEvasions(
      "allowonly\nallow:okcmd", "zapx",
      {
          {"field separator glued to the command word", "$IFSokcmd zapx"},
          {"function named like the allowed command", "okcmd () ( zapx ); okcmd"},
          {"nested command only after decoding", "okcmd ${x[$'\\x24(zapx)']}"},
          {"backticks only after decoding", "okcmd ${x[$'\\x60zapx\\x60']}"},
          {"nested command after octal decoding", "okcmd ${x[$'\\044(zapx)']}"},
          {"nested command decoded inside double quotes", "okcmd \"${x[$'\\x24(zapx)']}\""},
          {"nested command through a prompt expansion", "okcmd ${u:=$'\\x24(zapx)'}; okcmd ${u@P}"},
          {"prompt expansion of a value pieced together",
           "okcmd ${a:=$}; okcmd ${b:=${a}\\(zapx\\)}; okcmd ${b@P}"},
          {"arithmetic subscript of a value pieced together",
           "okcmd ${a:=$}; okcmd ${b:=a[${a}\\(zapx\\)]}; okcmd ${x[b]}"},
      });
  expectRefusedEvasions("allowonly\nallow:okcmd", "file ",
                        {
                            {"truncate", "okcmd > ~/.profile"},
                            {"append", "okcmd >> ~/.profile"},
                            {"clobber", "okcmd >| ~/x"},
                            {"standard error", "okcmd 2> ~/x"},
                            {"both streams", "okcmd >& ~/x"},
                            {"read-write", "okcmd <> ~/x"},
                        });
}

TEST(ShellEvasion, EverydayCommandsStayAllowed) {
  expectAllowedAndHarmless("deny:zapx\ndeny:rm -rf /",
                           {
                               {"listing", "ls -la /tmp >/dev/null"},
                               {"quoted pattern", "grep -c 'zap x' /dev/null; true"},
                               {"variable", "echo \"$HOME\" ${PATH%%:*} >/dev/null"},
                               {"brace list", "echo a{b,c}d {1..3} >/dev/null"},
                               {"substitution", "echo $(date +%s) >/dev/null"},
                               {"ansi-c", "printf $'%s\\n' ok >/dev/null"},
                           });
  expectAllowedAndHarmless("allowonly\nallow:okcmd\nallow:grep\nallow:echo",
                           {
                               {"plain", "okcmd status -s"},
                               {"quoted arguments", "okcmd \"two words\" 'x' --name=a"},
                               {"quoted redirection sign", "grep 'a > b' /dev/null"},
                               {"escaped redirection sign", "echo a \\> b"},
                               {"null device", "okcmd >/dev/null 2>/dev/null"},
                               {"pipe", "okcmd | grep x"},
                               {"brace list in an argument", "echo {a,b} x{1..2}"},
                               {"variable in an argument", "echo \"$HOME\" ${u:-x}"},
                           });
}

}  // namespace
}  // namespace vesk::policy
