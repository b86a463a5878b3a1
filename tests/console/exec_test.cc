#include "console/exec.h"

#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "fixture/capture.h"
#include "fixture/control_plane.h"
#include "fixture/temp_dir.h"
#include "json/json.h"
#include "util/codec.h"

namespace vesk::console {
namespace {

using testing::CaptureFd;
using testing::ControlPlane;
using testing::ScopedEnv;
using testing::TempDir;

struct Printed {
  std::int64_t status;
  std::string out, err;
};

// The machine's side of a sealed exchange, as the control plane relays it.
struct Machine {
  e2e::KeyPair key = e2e::GenerateKeyPair().value();
  std::string inner;  // the last opened command

  std::string hex() const { return e2e::PublicKeyHex(key); }
  // Opens the sealed request and answers with `result` sealed to its reply key.
  net::ServerResponse answer(const net::ServerRequest& r, const std::string& result,
                             std::int64_t clear_exit = 0) {
    std::string sealed, reply;
    EXPECT_TRUE(json::Decode(r.body, {{"sealed", &sealed}, {"e2e_pub", &reply}}));
    inner = e2e::Open(key.Private.view(), util::Base64Decode(sealed).value()).value();
    auto out = e2e::Seal(util::HexDecode(reply).value(), result).value();
    return net::ServerResponse{200,
                               {},
                               "{\"exit_code\":" + std::to_string(clear_exit) +
                                   ",\"sealed_b64\":\"" + util::Base64Encode(out) + "\"}"};
  }
};

class RemoteExec : public ::testing::Test {
 protected:
  Printed run(ExecRequest req) {
    ClientOptions o;
    o.transport.proxy = net::ProxyConfig{};
    o.transport.extra_ca_pem = cp_.CaPem();
    Client client(Config{cp_.Url(), "k"}, o);
    CaptureFd out(1), err(2);
    std::int64_t status = RunExec(client, req);
    return {status, out.Take(), err.Take()};
  }
  ExecRequest req(SealMode mode, std::string command = "uname -a") {
    ExecRequest r;
    r.machine = "acme-web1";
    r.command = std::move(command);
    r.mode = mode;
    return r;
  }
  void target(std::string body, int status = 200) {
    cp_.On("GET /v1/machines/acme-web1/e2epub", [=](const net::ServerRequest&) {
      return net::ServerResponse{status, {}, body};
    });
  }
  void targetKey() {
    target(R"({"e2e_enabled":true,"e2e_org":"acme","pub_e2e":")" + machine_.hex() + "\"}");
  }
  void plaintextAnswer(int status, std::string body) {
    plain_status_ = status;
    plain_body_ = std::move(body);
  }
  // POST /v1/exec: sealed requests go to `sealed`, plaintext ones get the
  // scripted plaintext answer.
  void exec(std::function<net::ServerResponse(const net::ServerRequest&)> sealed) {
    cp_.On("POST /v1/exec", [this, sealed](const net::ServerRequest& r) {
      if (r.body.find("\"sealed\"") != std::string::npos) return sealed(r);
      return net::ServerResponse{plain_status_, {}, plain_body_};
    });
  }
  std::size_t posts() { return cp_.Requests("POST /v1/exec").size(); }
  std::size_t plaintextPosts() {
    std::size_t n = 0;
    for (auto& r : cp_.Requests("POST /v1/exec"))
      n += r.body.find("\"sealed\"") == std::string::npos;
    return n;
  }

  TempDir state_;
  ScopedEnv env_{"VESK_STATE_DIR", state_.path()};
  ControlPlane cp_{true};
  Machine machine_;
  int plain_status_ = 200;
  std::string plain_body_ = R"({"exit_code":5,"stdout":"plain out\n","stderr":""})";
};

const char* kSealedOk = R"({"exit_code":2,"stdout":"sealed out\n","stderr":"sealed err\n"})";

TEST_F(RemoteExec, OffSendsOnePlaintextRequestAndNeverAsks) {
  exec([](const net::ServerRequest&) { return net::ServerResponse{500, {}, ""}; });
  ExecRequest r = req(SealMode::kOff);
  r.timeout = 9;
  Printed p = run(r);
  EXPECT_EQ(5, p.status);
  EXPECT_EQ("plain out\n", p.out);
  EXPECT_EQ("", p.err);
  auto all = cp_.Requests();
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(R"({"command":"uname -a","machine":"acme-web1","timeout":9})", all[0].body);
}

TEST_F(RemoteExec, PlaintextBodiesForArgumentLists) {
  exec([](const net::ServerRequest&) { return net::ServerResponse{500, {}, ""}; });
  ExecRequest r = req(SealMode::kOff, "");
  r.argv = std::vector<std::string>{"ls", "-l", "a b"};
  run(r);
  r.argv = std::vector<std::string>{};
  run(r);
  r.argv.reset();
  run(r);
  auto all = cp_.Requests("POST /v1/exec");
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(R"({"argv":["ls","-l","a b"],"machine":"acme-web1"})", all[0].body);
  EXPECT_EQ(R"({"argv":[],"machine":"acme-web1"})", all[1].body);
  EXPECT_EQ(R"({"argv":null,"machine":"acme-web1"})", all[2].body);
}

// Every row of the target table in both modes.
TEST_F(RemoteExec, TargetDecisionTable) {
  const std::string noKey =
      "vesk: acme-web1 has no E2E key \xE2\x80\x94 running in plaintext (re-enroll to enable "
      "E2E)\n";
  const struct {
    const char* name;
    std::string target;
    int target_status;
    SealMode mode;
    std::int64_t status;
    std::string err;
    std::size_t plaintext;
  } kCases[] = {
      {"unreadable target, auto", R"({"error":"db down"})", 500, SealMode::kAuto, 5,
       "vesk: could not read the control plane's E2E setting \xE2\x80\x94 running in plaintext "
       "(db down)\n",
       1},
      {"unreadable target, require", R"({"error":"db down"})", 500, SealMode::kRequire, 3,
       "vesk: cannot seal: could not read the control plane's E2E setting (db down)\n", 0},
      {"target not JSON, auto", "<html>", 200, SealMode::kAuto, 5,
       "vesk: could not read the control plane's E2E setting \xE2\x80\x94 running in plaintext "
       "(invalid character '<' looking for beginning of value)\n",
       1},
      {"disabled, auto", R"({"e2e_enabled":false,"e2e_reason":"org policy"})", 200, SealMode::kAuto,
       5, "", 1},
      {"disabled, require", R"({"e2e_enabled":false,"e2e_reason":" org policy"})", 200,
       SealMode::kRequire, 3, "vesk: cannot seal:  org policy\n", 0},
      {"no key, auto", R"({"e2e_enabled":true})", 200, SealMode::kAuto, 5, noKey, 1},
      {"no key, require", R"({"e2e_enabled":true,"pub_e2e":""})", 200, SealMode::kRequire, 3,
       "vesk: cannot seal: acme-web1 has no E2E key \xE2\x80\x94 re-enroll it to enable E2E\n", 0},
  };
  exec([](const net::ServerRequest&) { return net::ServerResponse{500, {}, ""}; });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = plaintextPosts();
    target(c.target, c.target_status);
    Printed p = run(req(c.mode));
    EXPECT_EQ(c.status, p.status);
    EXPECT_EQ(c.err, p.err);
    EXPECT_EQ(c.plaintext, plaintextPosts() - before);
    EXPECT_EQ(c.plaintext ? "plain out\n" : "", p.out);
  }
  EXPECT_EQ(posts(), plaintextPosts());
}

TEST_F(RemoteExec, SealsPinsAndTakesTheStatusFromInsideTheSeal) {
  targetKey();
  exec([this](const net::ServerRequest& r) { return machine_.answer(r, kSealedOk, 0); });
  const std::string pinned = "vesk: pinned the E2E key for acme-web1 (" +
                             KeyFingerprint(machine_.hex()) +
                             "); a later change is refused until you run `vesk trust acme-web1`\n";
  Printed first = run(req(SealMode::kAuto));
  EXPECT_EQ(2, first.status);
  EXPECT_EQ("sealed out\n", first.out);
  EXPECT_EQ(pinned + "sealed err\n", first.err);
  EXPECT_EQ(R"({"argv":null,"command":"uname -a","timeout":30})", machine_.inner);
  auto sent = cp_.Requests("POST /v1/exec");
  ASSERT_EQ(1u, sent.size());
  std::string e2e_pub, machine, sealed;
  std::optional<std::int64_t> timeout;
  ASSERT_TRUE(json::Decode(
      sent[0].body,
      {{"e2e_pub", &e2e_pub}, {"machine", &machine}, {"sealed", &sealed}, {"timeout", &timeout}}));
  EXPECT_EQ(0u, sent[0].body.find("{\"e2e_pub\":\"" + e2e_pub +
                                  "\",\"machine\":\"acme-web1\",\"sealed\":\""));
  EXPECT_EQ(64u, e2e_pub.size());
  EXPECT_FALSE(timeout.has_value());
  EXPECT_EQ(std::string::npos, sent[0].body.find("uname"));

  ExecRequest r = req(SealMode::kRequire, "");
  r.argv = std::vector<std::string>{"id", "-u"};
  r.timeout = 7;
  r.json = true;
  Printed second = run(r);
  EXPECT_EQ(2, second.status);
  EXPECT_EQ(std::string(kSealedOk) + "\n", second.out);
  EXPECT_EQ("", second.err);
  EXPECT_EQ(R"({"argv":["id","-u"],"command":"","timeout":7})", machine_.inner);
  EXPECT_NE(std::string::npos, cp_.Requests("POST /v1/exec").back().body.find(",\"timeout\":7}"));
}

TEST_F(RemoteExec, AChangedKeyIsNeverSealedToNorSentInPlaintext) {
  targetKey();
  exec([this](const net::ServerRequest& r) { return machine_.answer(r, kSealedOk); });
  ASSERT_EQ(2, run(req(SealMode::kAuto)).status);
  Machine impostor;
  target(R"({"e2e_enabled":true,"pub_e2e":")" + impostor.hex() + "\"}");
  for (SealMode mode : {SealMode::kAuto, SealMode::kRequire}) {
    Printed p = run(req(mode));
    EXPECT_EQ(3, p.status);
    EXPECT_EQ(
        0u, p.err.find("vesk: the E2E key for acme-web1 changed \xE2\x80\x94 refusing to seal\n"));
    EXPECT_NE(std::string::npos, p.err.find("or investigate first.\n"));
    EXPECT_EQ("", p.out);
  }
  EXPECT_EQ(1u, posts());
}

// Every row of the sealed attempt's failure table, and the answers that
// cannot be opened.
TEST_F(RemoteExec, SealedFailureTable) {
  const std::string notRetrying =
      "vesk: not retrying in plaintext \xE2\x80\x94 the command may already have run, and\n"
      "      resending it would run it a second time, unsealed.\n";
  const std::string notResent =
      "vesk: the command may have run on the machine; it was not resent.\n";
  const struct {
    const char* name;
    int status;
    std::string body;
    SealMode mode;
    std::int64_t exit;
    std::string err;
    std::size_t plaintext;
  } kCases[] = {
      {"403, auto", 403, R"({"error":"sealed exec off"})", SealMode::kAuto, 5,
       "vesk: sealed exec refused (sealed exec off); retrying in plaintext\n", 1},
      {"403, require", 403, R"({"error":"sealed exec off"})", SealMode::kRequire, 3,
       "vesk: cannot seal: sealed exec off\n", 0},
      {"500, auto", 500, "", SealMode::kAuto, 3,
       "vesk: the sealed reply did not come back: server returned 500\n" + notRetrying, 0},
      {"202, auto", 202, R"({"status":"pending_approval","reason":"r"})", SealMode::kAuto, 3,
       "vesk: the sealed reply did not come back: pending approval: r\n" + notRetrying, 0},
      {"500, require", 500, R"({"error":"agent gone"})", SealMode::kRequire, 3,
       "vesk: --e2e: agent gone\n" + notResent, 0},
      {"200 not JSON, auto", 200, "nope", SealMode::kAuto, 3,
       "vesk: the sealed reply did not come back: invalid character 'o' in literal null (expecting "
       "'u')\n" +
           notRetrying,
       0},
      {"no sealed reply", 200, R"({"exit_code":0})", SealMode::kAuto, 3,
       "vesk: e2e: server returned no sealed reply\n", 0},
      {"sealed reply not base64", 200, R"({"sealed_b64":"***"})", SealMode::kRequire, 3,
       "vesk: e2e: failed to open sealed result (the sealed reply is not base64)\n", 0},
      {"sealed to another key", 200, "other key", SealMode::kAuto, 3,
       "vesk: e2e: failed to open sealed result (" + crypto::ErrAuthFailed.message() + ")\n", 0},
      {"undecodable result", 200, "undecodable", SealMode::kAuto, 3,
       "vesk: e2e: sealed result undecodable\n", 0},
  };
  targetKey();
  ASSERT_TRUE(PinStore(state_ / "e2e_pins.json").Trust("acme-web1", machine_.hex(), ""));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    exec([&](const net::ServerRequest& r) {
      if (c.body == "other key") {
        Machine other;
        return net::ServerResponse{
            200,
            {},
            R"({"sealed_b64":")" + util::Base64Encode(e2e::Seal(other.key.Public, "{}").value()) +
                "\"}"};
      }
      if (c.body == "undecodable") return machine_.answer(r, "[1,2]");
      return net::ServerResponse{c.status, {}, c.body};
    });
    const std::size_t before = posts();
    Printed p = run(req(c.mode));
    EXPECT_EQ(c.exit, p.status);
    EXPECT_EQ(c.err, p.err);
    EXPECT_EQ(1 + c.plaintext, posts() - before);
    if (c.plaintext) {
      auto all = cp_.Requests("POST /v1/exec");
      EXPECT_EQ(R"({"command":"uname -a","machine":"acme-web1"})", all.back().body);
    }
  }
}

TEST_F(RemoteExec, PendingApprovalOfAPlaintextCommand) {
  plaintextAnswer(202, R"({"status":"pending_approval","reason":"rm needs approval"})");
  exec([](const net::ServerRequest&) { return net::ServerResponse{500, {}, ""}; });
  Printed p = run(req(SealMode::kOff));
  EXPECT_EQ(3, p.status);
  EXPECT_EQ(
      "vesk: pending approval: rm needs approval\n"
      "vesk: a pending approval was recorded \xE2\x80\x94 an operator can approve this exact "
      "command from the web UI's approvals panel\n",
      p.err);
  plaintextAnswer(400, R"({"error":"machine offline"})");
  p = run(req(SealMode::kOff));
  EXPECT_EQ(3, p.status);
  EXPECT_EQ("vesk: machine offline\n", p.err);
}

TEST(PrintExecResult, RawJsonAndTheTerminalFilter) {
  protocol::ExecResult r;
  r.ExitCode = 4;
  r.Stdout = "a\x1b[31mred";
  r.StderrB64 = util::Base64Encode(std::string("\xff\x1b", 2));
  r.Error = "timed out";
  auto print = [&](bool json, bool terminal) {
    const auto kind = terminal ? CaptureFd::kTerminal : CaptureFd::kFile;
    CaptureFd out(1, kind), err(2, kind);
    std::int64_t status = PrintExecResult(r, json);
    return Printed{status, out.Take(), err.Take()};
  };
  Printed redirected = print(false, false);
  EXPECT_EQ(4, redirected.status);
  EXPECT_EQ("a\x1b[31mred", redirected.out);
  EXPECT_EQ(std::string("\xff\x1b", 2) + "vesk: timed out\n", redirected.err);
  Printed terminal = print(false, true);
  EXPECT_EQ("a^[[31mred", terminal.out);
  EXPECT_EQ("\xff^[vesk: timed out\n", terminal.err);
  Printed json = print(true, true);
  EXPECT_EQ(protocol::Marshal(r) + "\n", json.out);
  EXPECT_EQ("vesk: timed out\n", json.err);

  protocol::ExecResult empty;
  empty.Error = "no shell";
  r = empty;
  Printed onlyError = print(false, false);
  EXPECT_EQ(0, onlyError.status);
  EXPECT_EQ("", onlyError.out);
  EXPECT_EQ("vesk: no shell\n", onlyError.err);
}

TEST(ExitStatusFor, NeverTurnsAFailureIntoSuccess) {
  EXPECT_EQ(0, ExitStatusFor(0));
  EXPECT_EQ(2, ExitStatusFor(2));
  EXPECT_EQ(255, ExitStatusFor(-1));
  EXPECT_EQ(255, ExitStatusFor(4294967295));
  EXPECT_EQ(1, ExitStatusFor(256));
  EXPECT_EQ(1, ExitStatusFor(std::int64_t{1} << 32));
  EXPECT_EQ(5, ExitStatusFor(0xC0000005));
}

}  // namespace
}  // namespace vesk::console
