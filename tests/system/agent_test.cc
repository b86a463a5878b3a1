// An agent run by `vesk run` against vesk-server over TLS: connection,
// fleet policy push, revocation, and a control plane that dies and comes back.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "system/system.h"

namespace vesk::system_test {
namespace {

// Polls `vesk-server machines` until its output holds `text`.
bool machinesShow(ControlPlane& cp, const std::string& text, std::string* last) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    *last = cp.Admin({"machines"}).out;
    if (last->find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST_F(System, EnrolledAgentConnectsAndIsListed) {
  Ran r = enroll("acme-web-1");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Enrolled as machine \"acme-web-1\" via API key.\n"));
  // The same name again is a conflict, and the first enrollment stays.
  Ran again = RunToEnd({testing::BuiltExecutable("vesk"), "register", "--server", cp_.Url(),
                        "--api-key", "-", "--name", "acme-web-1"},
                       env(root_ / "other", enroll_key_ + "\n"));
  EXPECT_EQ(1, again.status) << again.out;
  EXPECT_EQ(0u, again.err.find("vesk: ")) << again.err;

  Proc& agent = startAgent("acme-web-1");
  EXPECT_NE(std::string::npos,
            agent.Err().find("agent: connected to " + cp_.Url() +
                             " as \"acme-web-1\" (control plane identity verified)"));
  std::string listing;
  EXPECT_TRUE(machinesShow(cp_, "v0.6.2", &listing)) << listing;
  EXPECT_NE(std::string::npos, listing.find("acme-web-1")) << listing;
}

TEST_F(System, FleetPolicyIsPushedOnChangeAndOnConnect) {
  Proc& first = startAgent("acme-a");
  Ran set = cp_.Admin({"set-policy", "-"}, "deny:uptime\n");
  ASSERT_EQ(0, set.status) << set.err;
  ASSERT_TRUE(first.WaitFor("agent: fleet exec policy installed (")) << first.Err();
  const std::string log = first.Err();
  const std::size_t at = log.find("installed (") + 11;
  const std::string fingerprint = log.substr(at, 16);
  EXPECT_NE(std::string::npos, log.find("installed (" + fingerprint + "): deny:uptime")) << log;
  // The acknowledgement reaches the store.
  std::string listing;
  EXPECT_TRUE(machinesShow(cp_, fingerprint, &listing)) << listing;

  // An agent that connects later gets the same policy at once.
  Proc& second = startAgent("acme-b");
  EXPECT_TRUE(second.WaitFor("agent: fleet exec policy installed (" + fingerprint + ")"))
      << second.Err();

  // Emptied, it is cleared everywhere.
  ASSERT_EQ(0, cp_.Admin({"set-policy", "-"}, "\n").status);
  EXPECT_TRUE(first.WaitFor("agent: fleet exec policy cleared")) << first.Err();
  EXPECT_TRUE(second.WaitFor("agent: fleet exec policy cleared")) << second.Err();
}

TEST_F(System, RevokeStopsTheAgentWithStatusZeroAndKeepsItsFiles) {
  Proc& agent = startAgent("acme-gone");
  Ran revoke = cp_.Admin({"revoke-machine", "acme-gone"});
  ASSERT_EQ(0, revoke.status) << revoke.err;
  EXPECT_EQ(0, agent.Wait(60s)) << agent.Err();
  EXPECT_NE(
      std::string::npos,
      agent.Err().find("agent: machine \"acme-gone\" was revoked by the operator \xE2\x80\x94 "
                       "retiring (state files kept for forensics)"))
      << agent.Err();
  for (const char* f : {"config.json", "agent.key", "e2e.key"}) {
    EXPECT_TRUE(std::filesystem::exists(stateDir("acme-gone") + "/" + f)) << f;
  }
  // Started again, it is told at once and stops the same way.
  Ran rerun = RunToEnd({testing::BuiltExecutable("vesk"), "run"}, env(stateDir("acme-gone")));
  EXPECT_EQ(0, rerun.status) << rerun.err;
  EXPECT_NE(std::string::npos, rerun.err.find("was revoked by the operator")) << rerun.err;
}

TEST_F(System, AgentReconnectsWhenTheControlPlaneComesBack) {
  Proc& agent = startAgent("acme-steady");
  ASSERT_EQ(128 + SIGKILL, cp_.Stop(SIGKILL));
  ASSERT_TRUE(agent.WaitFor("agent: disconnected: ")) << agent.Err();
  ASSERT_TRUE(cp_.Start()) << cp_.Log();
  EXPECT_TRUE(agent.WaitFor("(control plane identity verified)", 120s, 2)) << agent.Err();
  EXPECT_TRUE(agent.Running());
}

}  // namespace
}  // namespace vesk::system_test
