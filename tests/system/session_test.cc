// The agent's life beyond one `vesk run`: a temporary session enrolled on the
// phone page and retired on Ctrl-C, and a self-update that swaps a copy of the
// executable whose successor connects again.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "net/http.h"
#include "system/system.h"

namespace vesk::system_test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Does the phone's part of a pairing: reads the page URL and the challenge
// code from the machine's terminal output and approves it under org-name.
util::Result<net::Response> approveOnPhone(const std::string& terminal, const std::string& ca_pem,
                                           const std::string& org, const std::string& name) {
  const std::size_t pair = terminal.find("/pair/");
  const std::size_t begin = terminal.rfind("https://", pair);
  const std::size_t query = terminal.find_first_of("?\n", pair);
  const std::size_t bold = terminal.find("\x1b[1m");
  if (pair == std::string::npos || begin == std::string::npos || bold == std::string::npos) {
    return util::Error::New("no phone URL or code in the output");
  }
  const std::string code = terminal.substr(bold + 4, terminal.find("\x1b[0m", bold) - bold - 4);
  net::Request req;
  req.method = "POST";
  req.url = terminal.substr(begin, query - begin);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "action=approve&code=" + code + "&name=" + name + "&org=" + org;
  net::RequestOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.transport.extra_ca_pem = ca_pem;
  return net::Do(req, opts);
}

TEST_F(System, TemporarySessionPairedOnThePhoneIsRetiredOnCtrlC) {
  const std::string dir = root_ / "temporary";  // must stay unwritten
  Proc::Options o = env(dir, "");
  o.env["VESK_SERVER"] = cp_.Url();
  o.env["VESK_ORG"] = "acme";
  Proc session({testing::BuiltExecutable("vesk")}, o);
  ASSERT_TRUE(session.WaitFor("Waiting for approval")) << session.All();
  auto approved = approveOnPhone(session.Out(), readFile(cp_.CaFile()), "acme", "kiosk");
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_NE(std::string::npos, approved->body.find("Machine approved")) << approved->body;

  ASSERT_TRUE(session.WaitFor("Holding the live connection as \"acme-kiosk\"")) << session.All();
  ASSERT_TRUE(session.WaitFor("(control plane identity verified)")) << session.All();
  Ran listed = cp_.Admin({"machines"});
  EXPECT_NE(std::string::npos, listed.out.find("temporary")) << listed.out;

  session.Signal(SIGINT);
  EXPECT_EQ(0, session.Wait(60s)) << session.All();
  // The control plane answers the retire frame by hanging up, which the
  // session may read before its own write completes: the frame went out, so
  // the closing lines say the enrollment was retired.
  EXPECT_NE(
      std::string::npos,
      session.Out().find("vesk: temporary session ended \xE2\x80\x94 nothing was written to "
                         "disk.\n      Retired this enrollment: \"acme-kiosk\" is now revoked "
                         "on the control plane.\n"))
      << session.All();
  Ran after = cp_.Admin({"machines"});
  const std::size_t row = after.out.find("acme-kiosk");
  ASSERT_NE(std::string::npos, row) << after.out;
  // vesk-server lists a retired temporary machine as "retired"; it takes no
  // commands and its name is free for the next temporary session.
  EXPECT_NE(std::string::npos,
            after.out.substr(row, after.out.find('\n', row) - row).find("retired"))
      << after.out;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(System, SelfUpdateSwapsACopyAndTheSuccessorConnects) {
  ASSERT_EQ(0, enroll("acme-up").status);
  // The running copy differs from the build by a tail that an ELF loader
  // ignores, so the swap shows in the file's bytes.
  const std::string bin = root_ / "bin";
  std::filesystem::create_directory(bin);
  const std::string exe = bin + "/vesk";
  const std::string built = readFile(testing::BuiltExecutable("vesk"));
  std::ofstream(exe, std::ios::binary) << built << "old copy";
  ::chmod(exe.c_str(), 0755);

  Proc agent({exe, "run"}, env(stateDir("acme-up")));
  ASSERT_TRUE(agent.WaitFor("(control plane identity verified)")) << agent.Err();
  Ran push = cp_.Admin({"push-update", "acme-up", testing::BuiltExecutable("vesk"), "v0.7.0"});
  ASSERT_EQ(0, push.status) << push.err;

  // The old process starts its successor (which writes to the same standard
  // error) and ends with status 0.
  EXPECT_TRUE(agent.WaitFor("agent: updated to v0.7.0 \xE2\x80\x94 restarting\n", 120s))
      << agent.Err();
  EXPECT_TRUE(agent.WaitFor("(control plane identity verified)", 120s, 2)) << agent.Err();
  EXPECT_TRUE(built == readFile(exe));
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));

  // The successor is not this test's child: revoking the machine stops it,
  // which also ends the output pipe it shares.
  ASSERT_EQ(0, cp_.Admin({"revoke-machine", "acme-up"}).status);
  EXPECT_TRUE(agent.WaitFor("was revoked by the operator", 60s)) << agent.Err();
  EXPECT_EQ(0, agent.Wait(60s)) << agent.Err();
}

}  // namespace
}  // namespace vesk::system_test
