#include "agent/detail/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "fixture/temp_dir.h"

namespace vesk::agent::detail {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for a system tool on PATH: it logs its arguments one per line
// (a blank line after each call) and fails when the fail file names the
// first argument.
class StubTool {
 public:
  explicit StubTool(const std::string& name)
      : path_env_("PATH", dir_.path() + ":" + std::getenv("PATH")) {
    const std::string script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                          << dir_ / "log"
                          << "'; done\n"
                             "echo >> '"
                          << dir_ / "log"
                          << "'\n"
                             "if [ \"$1\" = \"$(cat '"
                          << dir_ / "fail"
                          << "' 2>/dev/null)\" ]; then echo 'ERROR: Access is denied.'; "
                             "echo 'second line' >&2; exit 3; fi\n";
    ::chmod(script.c_str(), 0755);
  }
  void FailOn(const std::string& first_arg) { std::ofstream(dir_ / "fail") << first_arg; }
  std::string Log() const { return readFile(dir_ / "log"); }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

TEST(InstallWindows, SchtasksArguments) {
  EXPECT_EQ(
      (std::vector<std::string>{"/Create", "/F", "/TN", "veskd", "/SC", "ONLOGON", "/RL", "HIGHEST",
                                "/TR", "\"C:\\Program Files\\vesk\\vesk.exe\" run"}),
      SchtasksCreateArgs("C:\\Program Files\\vesk\\vesk.exe"));
  EXPECT_EQ((std::vector<std::string>{"/Change", "/TN", "veskd", "/RI", "1"}),
            SchtasksChangeArgs());
}

TEST(InstallWindows, RunsSchtasksTwiceAndReportsACreateFailure) {
  StubTool schtasks("schtasks");
  std::string out;
  auto print = [&](std::string_view s) { out += s; };
  const std::string exe = "C:\\Program Files\\vesk\\vesk.exe";
  // Installing twice is harmless: /F replaces the job. A failed /Change is
  // ignored.
  schtasks.FailOn("/Change");
  ASSERT_TRUE(InstallWindows("acme-web-1", exe, RunCaptured, print).ok());
  ASSERT_TRUE(InstallWindows("acme-web-1", exe, RunCaptured, print).ok());
  const std::string calls = "/Create\n/F\n/TN\nveskd\n/SC\nONLOGON\n/RL\nHIGHEST\n/TR\n\"" + exe +
                            "\" run\n\n/Change\n/TN\nveskd\n/RI\n1\n\n";
  EXPECT_EQ(calls + calls, schtasks.Log());
  const std::string line =
      "Installed Task Scheduler job \"veskd\" (machine \"acme-web-1\"): starts at logon, restarts "
      "on failure.\n";
  EXPECT_EQ(line + line, out);

  schtasks.FailOn("/Create");
  out.clear();
  auto st = InstallWindows("acme-web-1", exe, RunCaptured, print);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ("schtasks: exit status 3: ERROR: Access is denied.\nsecond line\n",
            st.error().message());
  EXPECT_EQ("", out);
  // No /Change after a failed /Create.
  EXPECT_EQ(calls + calls + calls.substr(0, calls.find("/Change")), schtasks.Log());
}

TEST(InstallWindows, AMissingToolIsAnError) {
  ScopedEnv path("PATH", "/nonexistent");
  auto st = InstallWindows("m", "x", RunCaptured, [](std::string_view) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(0u, st.error().message().find("schtasks: fork/exec schtasks: "))
      << st.error().message();
}

TEST(InstallSystemd, UnitText) {
  EXPECT_EQ(
      "[Unit]\n"
      "Description=vesk agent\n"
      "\n"
      "[Service]\n"
      "Environment=\"VESK_STATE_DIR=/home/a b/.vesk\"\n"
      "ExecStart=\"/opt/my tools/vesk\" run\n"
      "Restart=always\n"
      "RestartSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      SystemdUnit("/opt/my tools/vesk", "/home/a b/.vesk"));
  // Specifiers, variables, quotes and backslashes in a path stay literal.
  EXPECT_NE(std::string::npos, SystemdUnit("/opt/100%/$HOME/a\"b\\c", "/s")
                                   .find("ExecStart=\"/opt/100%%/$$HOME/a\\\"b\\\\c\" run\n"));
}

TEST(InstallSystemd, UserDirectory) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ("/x/conf/systemd/user", *SystemdUserDir());
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ("/home/u/.config/systemd/user", *SystemdUserDir());
}

}  // namespace
}  // namespace vesk::agent::detail
