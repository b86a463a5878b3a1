// `vesk run`, the real executable, against a scripted control plane over
// loopback TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/control_plane.h"
#include "agent/state.h"
#include "fixture/run_process.h"
#include "fixture/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using agent::testing::ControlPlane;
using agent::testing::Peer;
using testing::BuiltExecutable;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

class AgentRun : public ::testing::Test {
 protected:
  ProcessOptions options(const ControlPlane& cp) {
    std::ofstream(home_ / "ca.pem") << cp.CaPem();
    ProcessOptions opts;
    opts.env = {{"VESK_STATE_DIR", state_.path()},
                {"HOME", home_.path()},
                {"VESK_POLICY", std::nullopt},
                {"SSL_CERT_FILE", home_ / "ca.pem"},
                {"VESK_SECRET_FOR_TEST", "hidden"}};
    opts.timeout_ms = 120000;
    return opts;
  }
  TempDir state_, home_;
};

TEST_F(AgentRun, ServesCommandsThenExitsZeroWhenRevoked) {
  ControlPlane cp(/*tls=*/true);
  ASSERT_TRUE(
      agent::SaveConfig(state_.path(), agent::Config{cp.Url(), "acme-box", cp.ServerKeyHex()}));
  std::string result;
  const crypto::SecretBytes& key = cp.ServerKey();
  cp.Script([&](Peer& p) {
    p.Hello(&key);
    p.Send("exec", "1", R"({"command":"echo \"hi ${VESK_SECRET_FOR_TEST-withheld}\""})");
    result = p.Expect("exec_result", "1").Payload;
    p.Send("revoked", "");
    (void)p.Read();
  });
  auto r = RunProcess({BuiltExecutable("vesk"), "run"}, options(cp));
  EXPECT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(cp.WaitScriptsDone(1));
  EXPECT_EQ(R"({"exit_code":0,"stdout":"hi withheld\n","stderr":""})", result);
  EXPECT_NE(std::string::npos, r.err.find("agent: connected to " + cp.Url() +
                                          " as \"acme-box\" (control plane identity verified)"))
      << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("agent: machine \"acme-box\" was revoked by the operator \xE2\x80\x94 "
                       "retiring (state files kept for forensics)\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("agent: local exec policy: none configured")) << r.err;
  // Log lines carry the local date and time.
  EXPECT_EQ('/', r.err[4]);
  EXPECT_TRUE(agent::IsEnrolled(state_.path()));
  EXPECT_TRUE(std::ifstream(state_ / "agent.key").good());
  EXPECT_TRUE(std::ifstream(state_ / "e2e.key").good());
}

TEST_F(AgentRun, NotEnrolledFailsWithStatusOne) {
  ControlPlane cp;
  auto r = RunProcess({BuiltExecutable("vesk"), "run"}, options(cp));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.rfind("vesk: ", 0)) << r.err;
}

TEST_F(AgentRun, UnreadablePolicyStopsTheStart) {
  ControlPlane cp;
  ASSERT_TRUE(agent::SaveConfig(state_.path(), agent::Config{cp.Url(), "acme-box", ""}));
  std::filesystem::create_directory(state_ / "policy.txt");
  auto r = RunProcess({BuiltExecutable("vesk"), "run"}, options(cp));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("vesk: cannot read " + (state_ / "policy.txt"))) << r.err;
  EXPECT_TRUE(cp.Accepts().empty());
}

}  // namespace
}  // namespace vesk
