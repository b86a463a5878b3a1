// Console verbs against a `vesk run` agent through vesk-server over TLS:
// plaintext, sealed and streamed commands, the fleet policy's denial and
// approval, a changed machine key, and a control plane lost mid-command.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "system/system.h"

namespace vesk::system_test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the file holds `text`.
bool waitForFile(const std::string& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const std::string kPinned = "vesk: pinned the E2E key for ";

TEST_F(System, PlaintextSealedAndStreamedCommands) {
  startAgent("acme-web");

  Ran listed = vesk({"list"});
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_NE(std::string::npos, listed.out.find("acme-web")) << listed.out;
  EXPECT_NE(std::string::npos, listed.out.find("online")) << listed.out;

  // Plaintext: an argument list passes byte-exact, and the remote exit
  // status becomes the console's.
  Ran argv = vesk({"exec", "--no-e2e", "acme-web", "--", "printf", "%s|", "a b", "$HOME"});
  EXPECT_EQ(0, argv.status) << argv.err;
  EXPECT_EQ("a b|$HOME|", argv.out);
  EXPECT_EQ("", argv.err);
  Ran failing = vesk({"exec", "--no-e2e", "acme-web", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(7, failing.status);
  EXPECT_EQ("out\n", failing.out);
  EXPECT_EQ("err\n", failing.err);

  // Sealed by default: the first command pins the machine's key and says so.
  Ran sealed = vesk({"exec", "acme-web", "echo sealed-$((6 * 7))"});
  EXPECT_EQ(0, sealed.status) << sealed.err;
  EXPECT_EQ("sealed-42\n", sealed.out);
  EXPECT_EQ(0u, sealed.err.find(kPinned + "acme-web (sha256:")) << sealed.err;
  Ran again = vesk({"exec", "--e2e", "acme-web", "exit 5"});
  EXPECT_EQ(5, again.status);
  EXPECT_EQ("", again.err);

  // Streamed lines in the interactive console, input piped.
  Ran console = vesk({"console", "acme-web"}, "echo one; echo two >&2\nexit 3\nexit\n");
  EXPECT_EQ(0, console.status) << console.err;
  EXPECT_NE(std::string::npos, console.out.find("vesk console \xE2\x80\x94 acme-web"))
      << console.out;
  EXPECT_NE(std::string::npos, console.out.find("one\n")) << console.out;
  EXPECT_NE(std::string::npos, console.out.find("[exit 3]\n")) << console.out;
  EXPECT_NE(std::string::npos, console.err.find("two\n")) << console.err;

  // The audit log has the plaintext commands word for word, never the
  // sealed ones' text.
  Ran audit = vesk({"audit", "acme-web"});
  EXPECT_EQ(0, audit.status) << audit.err;
  EXPECT_NE(std::string::npos, audit.out.find("echo out; echo err >&2; exit 7")) << audit.out;
  EXPECT_NE(std::string::npos, audit.out.find("echo one; echo two >&2")) << audit.out;
  EXPECT_EQ(std::string::npos, audit.out.find("sealed-")) << audit.out;
}

TEST_F(System, FleetPolicyRefusesSealedAndHoldsPlaintextForApproval) {
  Proc& agent = startAgent("acme-db");
  ASSERT_EQ(0, cp_.Admin({"set-policy", "-"}, "deny:uptime\n").status);
  ASSERT_TRUE(agent.WaitFor("agent: fleet exec policy installed")) << agent.Err();

  // Sealed, only the machine can read it, and the machine refuses it.
  Ran sealed = vesk({"exec", "--e2e", "acme-db", "uptime"});
  EXPECT_EQ(126, sealed.status) << sealed.err;
  EXPECT_NE(std::string::npos, sealed.err.find("blocked by the fleet-wide exec policy"))
      << sealed.err;

  // Plaintext, the control plane holds it for an operator.
  Ran held = vesk({"exec", "--no-e2e", "acme-db", "uptime"});
  EXPECT_EQ(3, held.status);
  EXPECT_EQ(0u, held.err.find("vesk: pending approval: ")) << held.err;
  EXPECT_NE(std::string::npos, held.err.find("vesk: a pending approval was recorded")) << held.err;
  const std::size_t at = held.err.find("(approval ");
  ASSERT_NE(std::string::npos, at) << held.err;
  const std::string id = held.err.substr(at + 10, held.err.find(')', at) - at - 10);
  Ran pending = cp_.Admin({"pending"});
  EXPECT_NE(std::string::npos, pending.out.find("uptime")) << pending.out;
  Ran approve = cp_.Admin({"approve", id});
  ASSERT_EQ(0, approve.status) << approve.err;

  // Approved, that exact command runs once; the next one is held again.
  Ran ran = vesk({"exec", "--no-e2e", "acme-db", "uptime"});
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_NE(std::string::npos, ran.out.find("load average")) << ran.out;
  EXPECT_EQ(3, vesk({"exec", "--no-e2e", "acme-db", "uptime"}).status);
  // Other commands pass.
  EXPECT_EQ(0, vesk({"exec", "--no-e2e", "acme-db", "true"}).status);
}

// A streamed line that the fleet policy holds: the console is told the
// approval's id and keeps waiting; the operator's decision either runs it
// (the agent, under the same policy, lets an approved command through) or
// ends it with the refusal.
TEST_F(System, StreamedLineWaitsForTheOperatorsDecision) {
  Proc& agent = startAgent("acme-ops");
  ASSERT_EQ(0, cp_.Admin({"set-policy", "-"}, "deny:uptime\n").status);
  ASSERT_TRUE(agent.WaitFor("agent: fleet exec policy installed")) << agent.Err();
  const std::string notice = "vesk: a pending approval was recorded (id ";

  struct Case {
    const char* verb;
    const char* shows;   // in the console's output once the line ends
    const char* status;  // the exit line, none for status 0
  };
  for (const Case& c :
       {Case{"approve", "load average", ""}, Case{"deny", "was denied by ", "[exit 126]\n"}}) {
    SCOPED_TRACE(c.verb);
    Proc console({testing::BuiltExecutable("vesk"), "console", "acme-ops"},
                 env(console_dir_, "uptime\necho next\n"));
    ASSERT_TRUE(console.WaitFor(notice)) << console.All();
    const std::string err = console.Err();
    const std::size_t at = err.find(notice) + notice.size();
    const std::string id = err.substr(at, err.find(')', at) - at);
    EXPECT_NE(std::string::npos,
              err.find(") \xE2\x80\x94 an operator can approve this exact command from the web "
                       "UI's approvals panel\n"))
        << err;
    // Held, nothing ran: the next line has not been read yet.
    Ran pending = cp_.Admin({"pending"});
    EXPECT_NE(std::string::npos, pending.out.find("uptime")) << pending.out;
    EXPECT_EQ(std::string::npos, console.Out().find("next")) << console.Out();

    ASSERT_EQ(0, cp_.Admin({c.verb, id}).status);
    EXPECT_EQ(0, console.Wait(60s)) << console.All();
    EXPECT_NE(std::string::npos, console.All().find(c.shows)) << console.All();
    if (*c.status) {
      EXPECT_NE(std::string::npos, console.Out().find(c.status)) << console.Out();
    } else {
      EXPECT_EQ(std::string::npos, console.Out().find("[exit ")) << console.Out();
    }
    // The console goes on with the next line.
    EXPECT_NE(std::string::npos, console.Out().find("next\n")) << console.Out();
  }
  // The approval was used once: the same line is held again.
  Proc again({testing::BuiltExecutable("vesk"), "console", "acme-ops"},
             env(console_dir_, "uptime\n"));
  EXPECT_TRUE(again.WaitFor(notice)) << again.All();
  EXPECT_EQ(std::string::npos, again.All().find("load average")) << again.All();
}

TEST_F(System, ChangedMachineKeyIsRefusedUntilTrusted) {
  Proc& first = startAgent("acme-box");
  Ran pin = vesk({"exec", "--e2e", "acme-box", "true"});
  ASSERT_EQ(0, pin.status) << pin.err;
  ASSERT_NE(std::string::npos, pin.err.find(kPinned)) << pin.err;

  // The machine is deleted and the host enrolls again under the same name
  // with fresh keys (a rebuilt host).
  ASSERT_EQ(0, cp_.Admin({"delete-machine", "acme-box"}).status);
  EXPECT_EQ(0, first.Wait(60s)) << first.Err();
  std::filesystem::remove_all(stateDir("acme-box"));
  startAgent("acme-box");

  for (const char* mode : {"--e2e", "--json"}) {  // --json: sealing left to its default
    Ran refused = vesk({"exec", mode, "acme-box", "echo should-not-run"});
    EXPECT_EQ(3, refused.status) << mode;
    EXPECT_EQ(0u, refused.err.find(
                      "vesk: the E2E key for acme-box changed \xE2\x80\x94 refusing to seal"))
        << refused.err;
    EXPECT_EQ(std::string::npos, refused.out.find("should-not-run"));
  }
  Ran trust = vesk({"trust", "acme-box"});
  EXPECT_EQ(0, trust.status) << trust.err;
  EXPECT_EQ(0u, trust.out.find("re-pinned acme-box\n  was sha256:")) << trust.out;
  Ran sealed = vesk({"exec", "--e2e", "acme-box", "echo trusted"});
  EXPECT_EQ(0, sealed.status) << sealed.err;
  EXPECT_EQ("trusted\n", sealed.out);
}

TEST_F(System, ControlPlaneLostMidCommandRunsNothingTwice) {
  Proc& agent = startAgent("acme-job");
  const std::string started = root_ / "started", finished = root_ / "finished";
  const std::string release = root_ / "release";
  // The command waits for the test before it finishes, so the control plane
  // is gone while it runs.
  const std::string command = "echo x >> '" + started + "'; while [ ! -e '" + release +
                              "' ]; do sleep 0.05; done; echo x >> '" + finished + "'";
  Proc console({testing::BuiltExecutable("vesk"), "exec", "acme-job", command},
               env(console_dir_, ""));
  ASSERT_TRUE(waitForFile(started, "x")) << console.All() << agent.Err();
  cp_.Stop(SIGKILL);

  // The console reports the lost result and does not send it again.
  EXPECT_EQ(3, console.Wait(60s));
  EXPECT_NE(std::string::npos, console.Err().find("vesk: the sealed reply did not come back: "))
      << console.Err();
  EXPECT_NE(std::string::npos, console.Err().find("not retrying in plaintext")) << console.Err();

  // The command finishes while the control plane is down (well inside its
  // time limit however slow the restart is), its result has nowhere to go.
  std::ofstream(release).put('\n');
  ASSERT_TRUE(waitForFile(finished, "x")) << agent.Err();
  ASSERT_TRUE(cp_.Start()) << cp_.Log();
  EXPECT_TRUE(agent.WaitFor("(control plane identity verified)", 120s, 2)) << agent.Err();

  // A command after the reconnection comes after anything replayed on it.
  Ran after = vesk({"exec", "--no-e2e", "acme-job", "echo back"});
  EXPECT_EQ(0, after.status) << after.err;
  EXPECT_EQ("back\n", after.out);
  EXPECT_EQ("x\n", readFile(started));
  EXPECT_EQ("x\n", readFile(finished));
}

}  // namespace
}  // namespace vesk::system_test
