// The temporary session through the vesk executable: pairing with keys in
// memory, holding the connection, and retiring the enrollment on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "crypto/crypto.h"
#include "fixture/run_process.h"
#include "fixture/scripted_control_plane.h"
#include "fixture/temp_dir.h"
#include "protocol/records.h"
#include "util/codec.h"

namespace vesk {
namespace {

using testing::BuiltExecutable;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScriptedControlPlane;
using testing::TempDir;

net::ServerResponse Json(int status, std::string body) {
  return ScriptedControlPlane::Json(status, std::move(body));
}

const std::string kHeader =
    "vesk: TEMPORARY session \xE2\x80\x94 nothing is written to disk.\n"
    "      Ctrl-C ends it and retires this enrollment; running `vesk` again enrolls afresh.\n"
    "      For a connection that survives reboots:  vesk install\n";

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(e.path().string());
  }
  return names;
}

// A control plane that pairs at once and, on the agent WebSocket, plays the
// hello exchange signed with its own key, sends one command and then records
// every frame until the agent goes away.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = crypto::Ed25519GenerateKey();
    ASSERT_TRUE(key.ok());
    key_ = std::move(*key);
    cp_.Script("/v1/pair/start", {Json(200, R"({"token":"tok","code":"C0DE-C0DE-C0DE"})")});
    cp_.Script("/v1/pair/status", {Json(200, R"({"state":"approved"})")});
    cp_.Script("/v1/pair/claim", {Json(200, R"({"ok":"y","machine":"acme-tmp","server_key":")" +
                                                util::HexEncode(key_.sub(32, 32)) + R"("})")});
  }

  void serveAgents(bool refuse) {
    net::WebSocketHandler h;
    if (refuse) {
      h.admit = [](const net::ServerRequest&) -> std::optional<net::ServerResponse> {
        return net::ServerResponse{403, {}, ""};
      };
    }
    h.serve = [this](const net::ServerRequest&, net::WebSocket& ws) { serve(ws); };
    cp_.HandleAgent(h);
    ASSERT_TRUE(cp_.Start().ok());
  }

  void serve(net::WebSocket& ws) {
    ASSERT_TRUE(ws.WriteText(R"({"type":"hello","req_id":"ch-1"})").ok());
    auto hello = ws.Read();
    ASSERT_TRUE(hello.ok());
    protocol::HelloResponse resp;
    resp.OK = true;
    auto sig = crypto::Ed25519Sign(key_.view(), "server|ch-1");
    ASSERT_TRUE(sig.ok());
    resp.ServerAuth = "v1 " + util::Base64Encode(*sig);
    auto answer = protocol::Marshal(protocol::Envelope{"hello", "", protocol::Marshal(resp)});
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(ws.WriteText(*answer).ok());
    if (revoke_) {
      ASSERT_TRUE(ws.WriteText(R"({"type":"revoked"})").ok());
    }
    ASSERT_TRUE(
        ws.WriteText(R"({"type":"exec","req_id":"r1","payload":{"command":"echo hi"}})").ok());
    for (;;) {
      auto m = ws.Read();
      std::lock_guard<std::mutex> lock(mu_);
      if (!m) {
        served_ = true;
        cv_.notify_all();
        return;
      }
      frames_.push_back(m->data);
    }
  }

  ProcessResult runSession(const std::string& signal_after) {
    ProcessOptions opts;
    opts.env = {{"VESK_STATE_DIR", state_.path()}, {"HOME", home_.path()},
                {"VESK_SERVER", cp_.BaseUrl()},    {"VESK_ORG", "acme"},
                {"VESK_POLICY", std::nullopt},     {"http_proxy", std::nullopt},
                {"HTTP_PROXY", std::nullopt}};
    opts.stdin_text = "\n\n";
    opts.signal = signal_after.empty() ? 0 : SIGINT;
    opts.send_after_output = signal_after;
    opts.timeout_ms = 60000;
    return RunProcess({BuiltExecutable("vesk")}, opts);
  }

  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

  // The server reads on its own thread and may still be reading the last
  // frames when the agent's process has exited: waits (bounded) for the
  // agent's connection to end.
  void waitServed() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return served_; });
  }

  crypto::SecretBytes key_;
  ScriptedControlPlane cp_;
  TempDir state_, home_;
  std::mutex mu_;  // guards frames_ and served_
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool served_ = false;  // the agent's connection ended
  bool revoke_ = false;  // answer the hello with a revocation
};

TEST_F(Session, CtrlCRetiresTheEnrollmentAndNothingIsWritten) {
  serveAgents(false);
  ProcessResult r = runSession("vesk: exec: exit 0\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("Control plane URL [" + cp_.BaseUrl() +
                           "]: " + "Org prefix for machine names [acme]: " + kHeader))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\nHolding the live connection as \"acme-tmp\". Ctrl-C to end this "
                       "session.\n"));
  EXPECT_NE(std::string::npos, r.out.find("vesk: exec: \"echo hi\"\n"));
  EXPECT_TRUE(endsWith(r.out,
                       "\nvesk: temporary session ended \xE2\x80\x94 nothing was written to disk.\n"
                       "      Retired this enrollment: \"acme-tmp\" is now revoked on the control "
                       "plane.\n"
                       "      Running `vesk` again takes that name straight back over.\n"))
      << r.out;
  EXPECT_NE(std::string::npos, cp_.Calls("/v1/pair/claim").at(0).body.find(R"("temporary":true)"));

  // Exactly one retire frame, with neither req_id nor payload.
  waitServed();
  int retires = 0;
  for (const auto& f : frames()) {
    if (f.find("retire") != std::string::npos) {
      ++retires;
      EXPECT_EQ("{\"type\":\"retire\"}\n", f);
    }
  }
  EXPECT_EQ(1, retires);
  EXPECT_EQ(std::vector<std::string>{}, entries(state_.path()));
  EXPECT_EQ(std::vector<std::string>{}, entries(home_.path()));
}

TEST_F(Session, CtrlCWithoutAConnectionCannotRetire) {
  serveAgents(true);
  ProcessResult r = runSession("Ctrl-C to end this session.\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(
      endsWith(r.out,
               "\nvesk: temporary session ended \xE2\x80\x94 nothing was written to disk.\n"
               "      Could not reach the control plane to retire \"acme-tmp\"; it stays as "
               "a\n"
               "      temporary enrollment, which the next `vesk` here takes over "
               "directly.\n"))
      << r.out;
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(std::vector<std::string>{}, entries(state_.path()));
}

TEST_F(Session, AFailedPairingEndsWithItsError) {
  cp_.Script("/v1/pair/status", {Json(200, R"({"state":"denied"})")});
  serveAgents(false);
  ProcessResult r = runSession("");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("vesk: pairing denied on the phone \xE2\x80\x94 run `vesk register` again\n", r.err);
  EXPECT_EQ(std::vector<std::string>{}, entries(state_.path()));
}

TEST_F(Session, ARevokedSessionEndsWithoutClosingLines) {
  revoke_ = true;
  serveAgents(false);
  ProcessResult r = runSession("");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("agent: machine \"acme-tmp\" was revoked by the operator"))
      << r.err;
  EXPECT_TRUE(endsWith(r.out, "Ctrl-C to end this session.\n")) << r.out;
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(std::vector<std::string>{}, entries(state_.path()));
}

}  // namespace
}  // namespace vesk
