// One-shot and sealed commands, run as the agent runs them and, where the
// connection matters, through the loop against a scripted control plane.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/commands.h"
#include "agent/control_plane.h"
#include "agent/exec_policy.h"
#include "e2e/e2e.h"
#include "util/codec.h"

namespace vesk::agent {
namespace {

using namespace std::chrono_literals;
using testing::ControlPlane;
using testing::LoopUnderTest;
using testing::Peer;

protocol::ExecResult run(std::string_view payload, Timings t = Timings{}) {
  CommandSlots slots(kCommandSlots);
  return RunCommandResult(payload, slots, t);
}

TEST(RunCommandResult, OutcomesAndTheirCodes) {
  const struct {
    const char* name;
    std::string payload;
    std::int64_t code;
    std::string out, err, error;
  } kCases[] = {
      {"shell", R"({"command":"echo out; echo err >&2; exit 3"})", 3, "out\n", "err\n", ""},
      {"success", R"({"command":"printf ok"})", 0, "ok", "", ""},
      {"argv wins over command, no shell",
       R"({"command":"echo no","argv":["printf","%s|","a b","$HOME"]})", 0, "a b|$HOME|", "", ""},
      {"argv program missing", R"({"argv":["no-such-program-vesk"]})", 127, "", "",
       "exec: \"no-such-program-vesk\": executable file not found in PATH"},
      {"empty command is an empty argument", R"({})", 0, "", "", ""},
      {"killed by a signal it did not get from us", R"({"command":"kill -KILL $$"})", 137, "", "",
       ""},
      {"timeout as text", R"({"command":"true","timeout":"5"})", 126, "", "", "bad exec payload"},
      {"not JSON", "nope", 126, "", "", "bad exec payload"},
      {"no payload", "", 126, "", "", "bad exec payload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.payload);
    EXPECT_EQ(c.code, r.ExitCode);
    EXPECT_EQ(c.out, r.Stdout);
    EXPECT_EQ(c.err, r.Stderr);
    EXPECT_EQ(c.error, r.Error);
  }
}

TEST(RunCommandResult, TimeLimitKeepsPartialOutput) {
  for (const char* timeout : {"0", "-5"}) {
    SCOPED_TRACE(timeout);
    Timings t;
    t.exec_default_limit = 500ms;  // stands in for the 30-second default
    auto r = run(
        std::string(R"({"command":"echo partial; exec sleep 60","timeout":)") + timeout + "}", t);
    EXPECT_EQ(-1, r.ExitCode);
    EXPECT_EQ("timed out after 500ms", r.Error);
    EXPECT_EQ("partial\n", r.Stdout);
  }
  auto r = run(R"({"command":"echo partial; sleep 60 & wait","timeout":1})");
  EXPECT_EQ(-1, r.ExitCode);
  EXPECT_EQ("timed out after 1s", r.Error);
  EXPECT_EQ("partial\n", r.Stdout);
}

TEST(RunCommandResult, OutputIsCappedWithAMarker) {
  const std::size_t cap = kOutputCap;
  auto exact = run(R"({"command":"head -c 8388608 /dev/zero | tr '\\0' a"})");
  EXPECT_EQ(0, exact.ExitCode);
  EXPECT_EQ(std::string(cap, 'a'), exact.Stdout);
  auto over = run(R"({"command":"head -c 8388609 /dev/zero | tr '\\0' a >&2; exit 4"})");
  EXPECT_EQ(4, over.ExitCode);
  EXPECT_EQ(std::string(cap, 'a') + "\n[vesk: output truncated at cap]", over.Stderr);
  EXPECT_EQ(cap + 32, over.Stderr.size());
  EXPECT_EQ("", over.Stdout);
}

TEST(RunCommandResult, NonUtf8OutputTravelsAsBase64Too) {
  auto r = run(R"({"command":"printf '\\377\\376A'"})");
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ("//5B", r.StdoutB64);
  EXPECT_EQ("", r.StderrB64);
}

TEST(RunCommandResult, VeskVariablesAreWithheld) {
  ::setenv("VESK_SERVER", "secret", 1);
  ::setenv("Vesk_server", "kept", 1);
  ::setenv("VESK", "short", 1);
  auto r = run(R"({"argv":["sh","-c","echo \"${VESK_SERVER-unset}|$Vesk_server|$VESK\""]})");
  EXPECT_EQ("unset|kept|short\n", r.Stdout);
  for (const auto& e : FilteredEnv()) EXPECT_NE(0u, e.rfind("VESK_", 0)) << e;
}

TEST(RunCommandResult, BackgroundProcessHoldingThePipesIsCutOff) {
  Timings t;
  t.exec_drain = 300ms;  // stands in for the 10-second allowance
  auto r = run(R"({"command":"sleep 5 & echo started"})", t);
  EXPECT_EQ(127, r.ExitCode);
  EXPECT_EQ("output pipes still open 300ms after the process exited", r.Error);
  EXPECT_EQ("started\n", r.Stdout);
}

TEST(RunCommandResult, PolicyRefusalStartsNothing) {
  ProcessFleetPolicy().Install("deny:touch\n");
  const std::string marker =
      ::testing::TempDir() + "/vesk-policy-marker-" + std::to_string(::getpid());
  std::remove(marker.c_str());
  auto r = run(R"({"command":"touch )" + marker + R"("})");
  EXPECT_EQ(126, r.ExitCode);
  EXPECT_EQ(0u, r.Error.rfind("blocked by the fleet-wide exec policy", 0)) << r.Error;
  EXPECT_NE(0, ::access(marker.c_str(), F_OK));
  // The operator cleared it: the fleet check is skipped.
  auto approved = run(R"({"command":"true","fleet_approved":true})");
  EXPECT_EQ(0, approved.ExitCode);
  ProcessFleetPolicy().Install("");
}

TEST(RunCommandResult, NoFreeSlotIsRefusedAfterTheWait) {
  CommandSlots slots(0);
  Timings t;
  t.slot_wait = 100ms;
  auto r = RunCommandResult(R"({"command":"true"})", slots, t);
  EXPECT_EQ(126, r.ExitCode);
  EXPECT_EQ("too many concurrent commands on this machine", r.Error);
}

TEST(ShellTable, OrderAndMissingShell) {
  auto win = ShellTable("windows");
  ASSERT_EQ(3u, win.size());
  EXPECT_EQ("powershell", win[0].program);
  EXPECT_EQ((std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}), win[1].args);
  EXPECT_EQ("cmd", win[2].program);
  EXPECT_EQ((std::vector<std::string>{"/c"}), win[2].args);
  EXPECT_EQ("no shell found (tried powershell, pwsh, cmd)", ResolveShellFrom(win).err.message());
  auto posix = ResolveShellFrom(ShellTable("linux"));
  EXPECT_TRUE(posix.err.empty());
  EXPECT_EQ((std::vector<std::string>{"-c"}), posix.args);
}

TEST(DescribePayloadCommand, ShowsArgvOrCommand) {
  EXPECT_EQ("(unparseable exec payload)", DescribePayloadCommand("[1"));
  EXPECT_EQ("ls -l", DescribePayloadCommand(R"({"command":"x","argv":["ls","-l"]})"));
  EXPECT_EQ("dir", DescribePayloadCommand(R"({"command":"dir"})"));
}

TEST(RunCmd, CombinedOutputAndExitStatus) {
  auto ok = RunCmd("sh", {"-c", "echo a; echo b >&2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ("a\nb\n", *ok);
  std::string out;
  auto bad = RunCmd("sh", {"-c", "echo oops; exit 2"}, &out);
  ASSERT_FALSE(bad);
  EXPECT_EQ("exit status 2", bad.error().message());
  EXPECT_EQ("oops\n", out);
}

// --- Through the connection ---------------------------------------------------

struct Connected {
  explicit Connected(bool tls = false, Timings t = LoopUnderTest::FastTimings())
      : cp(tls), loop(cp, t) {
    loop.Start();
    peer = cp.NextPeer();
    if (peer != nullptr) peer->Hello(&cp.ServerKey());
  }
  ~Connected() {
    loop.Stop();
    if (peer != nullptr) cp.Release(peer);
  }
  protocol::ExecResult Result(std::string_view req_id) {
    auto e = peer->Expect("exec_result", req_id);
    protocol::ExecResult r;
    EXPECT_TRUE(protocol::Unmarshal(e.Payload, &r).ok()) << e.Payload;
    return r;
  }
  ControlPlane cp;
  LoopUnderTest loop;
  Peer* peer = nullptr;
};

TEST(ExecOverConnection, NineAtOnceOverTlsAllAnswered) {
  Connected c(/*tls=*/true);
  ASSERT_NE(nullptr, c.peer);
  // Eight hold their slots until a file appears; the ninth waits in its own
  // task for a slot, and the reader keeps serving meanwhile.
  const std::string gate = ::testing::TempDir() + "/vesk-gate-" + std::to_string(::getpid());
  std::remove(gate.c_str());
  for (int i = 0; i < 9; ++i) {
    c.peer->Send("exec", "r" + std::to_string(i),
                 R"({"command":"while [ ! -e )" + gate + R"( ]; do sleep 0.05; done; echo )" +
                     std::to_string(i) + "\"}");
  }
  c.peer->Send("exec", "quick", R"({"argv":["true"],"timeout":5})");
  // With every slot taken, even a quick command waits: open the gate.
  std::FILE* f = std::fopen(gate.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  for (int i = 0; i < 9; ++i) {
    auto r = c.Result("r" + std::to_string(i));
    EXPECT_EQ(0, r.ExitCode) << r.Error;
    EXPECT_EQ(std::to_string(i) + "\n", r.Stdout);
  }
  EXPECT_EQ(0, c.Result("quick").ExitCode);
  std::remove(gate.c_str());
}

TEST(ExecOverConnection, NinthIsRefusedWhenNoSlotFrees) {
  Timings t = LoopUnderTest::FastTimings();
  t.slot_wait = 300ms;
  Connected c(false, t);
  ASSERT_NE(nullptr, c.peer);
  for (int i = 0; i < 8; ++i) {
    c.peer->Send("exec", "long" + std::to_string(i), R"({"command":"sleep 3"})");
  }
  // Let the eight take their slots first.
  std::this_thread::sleep_for(200ms);
  c.peer->Send("exec", "ninth", R"({"command":"true"})");
  auto r = c.Result("ninth");
  EXPECT_EQ(126, r.ExitCode);
  EXPECT_EQ("too many concurrent commands on this machine", r.Error);
}

struct SealedCase {
  std::string sealedB64, replyPub;
  e2e::KeyPair reply;
};

SealedCase sealFor(const e2e::KeyPair& agent, std::string_view command) {
  SealedCase s;
  auto reply = e2e::GenerateKeyPair();
  s.reply = std::move(*reply);
  s.replyPub = e2e::PublicKeyHex(s.reply);
  auto sealed = e2e::Seal(agent.Public, command);
  s.sealedB64 = util::Base64Encode(*sealed);
  return s;
}

protocol::ExecResult openResult(const SealedCase& s, const protocol::Envelope& e,
                                std::int64_t* clearCode) {
  protocol::SealedExecResult out;
  EXPECT_TRUE(protocol::Unmarshal(e.Payload, &out).ok());
  EXPECT_TRUE(out.ExitCode.has_value()) << e.Payload;
  *clearCode = out.ExitCode.value_or(-999);
  auto sealed = util::Base64Decode(out.SealedB64);
  protocol::ExecResult r;
  if (!sealed) return r;
  auto plain = e2e::Open(s.reply.Private.view(), *sealed);
  EXPECT_TRUE(plain.ok());
  if (plain) {
    EXPECT_TRUE(protocol::Unmarshal(*plain, &r).ok());
  }
  return r;
}

TEST(SealedExec, RunsAndAnswersSealed) {
  Connected c;
  ASSERT_NE(nullptr, c.peer);
  auto s = sealFor(c.loop.E2E(), R"({"command":"printf 'a<b&c'"})");
  c.peer->Send(
      "exec", "s1",
      R"({"sealed_b64":")" + s.sealedB64 + R"(","reply_pub":")" + s.replyPub + R"(","timeout":1})");
  auto e = c.peer->Expect("exec_result", "s1");
  EXPECT_EQ(std::string::npos, e.Payload.find("a<b")) << "output in the clear";
  std::int64_t clear = -1;
  auto r = openResult(s, e, &clear);
  EXPECT_EQ(0, clear);
  EXPECT_EQ(0, r.ExitCode);
  EXPECT_EQ("a<b&c", r.Stdout);
}

TEST(SealedExec, FleetDenialComesBackSealedEvenWhenTheSealedTextClaimsApproval) {
  Connected c;
  ASSERT_NE(nullptr, c.peer);
  c.peer->Send("policy", "", R"({"rules":"deny:rm\n","version":""})");
  c.peer->Expect("policy_ack");
  auto s = sealFor(c.loop.E2E(), R"({"command":"rm -rf /tmp/nothing","fleet_approved":true})");
  c.peer->Send("exec", "s2",
               R"({"sealed_b64":")" + s.sealedB64 + R"(","reply_pub":")" + s.replyPub + "\"}");
  auto e = c.peer->Expect("exec_result", "s2");
  EXPECT_EQ(std::string::npos, e.Payload.find("blocked")) << "reason in the clear";
  std::int64_t clear = -1;
  auto r = openResult(s, e, &clear);
  EXPECT_EQ(126, clear);
  EXPECT_EQ(126, r.ExitCode);
  EXPECT_EQ(0u, r.Error.rfind("blocked by the fleet-wide exec policy", 0)) << r.Error;
}

TEST(SealedExec, FailuresAnswerPlainly) {
  Connected c;
  ASSERT_NE(nullptr, c.peer);
  auto good = sealFor(c.loop.E2E(), R"({"command":"true"})");
  auto notCommand = sealFor(c.loop.E2E(), R"([1,2])");
  e2e::KeyPair other;
  {
    auto k = e2e::GenerateKeyPair();
    other = std::move(*k);
  }
  auto wrongKey = sealFor(other, R"({"command":"true"})");
  const struct {
    const char* name;
    std::string sealed, reply, error;
  } kCases[] = {
      {"bad reply key", good.sealedB64, "abcd", "e2e: bad reply key"},
      {"not an ExecCommand", notCommand.sealedB64, good.replyPub,
       "e2e: sealed payload not an ExecCommand"},
      {"sealed to another key", wrongKey.sealedB64, good.replyPub,
       "e2e: sealed command failed to open: "},
      {"not base64", "%%%", good.replyPub, "e2e: sealed command failed to open: "},
  };
  int i = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string id = "f" + std::to_string(i++);
    c.peer->Send("exec", id,
                 R"({"sealed_b64":")" + k.sealed + R"(","reply_pub":")" + k.reply + "\"}");
    auto r = c.Result(id);
    EXPECT_EQ(126, r.ExitCode);
    EXPECT_EQ(0u, r.Error.rfind(k.error, 0)) << r.Error;
    EXPECT_EQ("", r.Stdout);
  }
}

TEST(SealedExec, WithoutAKeyTheMissingKeyIsNamedFirst) {
  auto r = OpenSealedCommand(nullptr, "eA==");
  ASSERT_FALSE(r);
  EXPECT_EQ("this agent has no E2E key loaded \xE2\x80\x94 refusing a sealed command",
            r.error().message());
}

}  // namespace
}  // namespace vesk::agent
