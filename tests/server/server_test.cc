// vesk-server driven as a black box: a real process, this test's own HTTP
// and WebSocket clients, and a scripted agent that speaks the frames.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "fixture/server_process.h"
#include "json/json.h"
#include "net/http.h"
#include "net/websocket.h"
#include "policy/policy.h"
#include "protocol/records.h"
#include "support/test_pki.h"
#include "util/codec.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using protocol::Envelope;

struct Client {
  std::string base, ws, ca;

  net::Response Http(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& key = "") const {
    net::Request req;
    req.method = method;
    req.url = base + path;
    if (!key.empty()) req.headers.push_back({"Authorization", "Bearer " + key});
    if (method != "GET") req.body = body;
    net::RequestOptions o;
    o.transport.proxy = net::ProxyConfig{};
    o.transport.extra_ca_pem = ca;
    o.timeout = 120s;
    o.follow_redirects = false;
    auto res = Do(req, o);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::Response{};
  }

  util::Result<std::unique_ptr<net::WebSocket>> Dial(const std::string& path,
                                                     const std::string& key = "",
                                                     net::Response* refusal = nullptr) const {
    net::DialOptions o;
    o.transport.proxy = net::ProxyConfig{};
    o.transport.extra_ca_pem = ca;
    if (!key.empty()) o.headers.push_back({"Authorization", "Bearer " + key});
    return net::Dial(ws + path, o, refusal);
  }
};

std::string member(const std::string& body, const char* key) {
  std::string v;
  (void)json::Decode(body, {{key, &v}});
  return v;
}

Envelope readFrame(net::WebSocket& ws) {
  ws.SetReadDeadline(net::Clock::now() + 60s);
  auto m = ws.Read();
  Envelope e;
  if (!m) {
    e.Type = "read failed: " + m.error().message();
    return e;
  }
  EXPECT_TRUE(protocol::Unmarshal(m->data, &e).ok()) << m->data;
  return e;
}

// The next frame of the given type, skipping others (policy pushes and the
// like).
Envelope readUntil(net::WebSocket& ws, std::string_view type) {
  for (int i = 0; i < 20; ++i) {
    Envelope e = readFrame(ws);
    if (e.Type == type || e.Type.rfind("read failed", 0) == 0) return e;
  }
  return Envelope{"too many other frames", "", ""};
}

void send(net::WebSocket& ws, std::string_view type, std::string_view reqId, std::string payload) {
  auto text =
      protocol::Marshal(Envelope{std::string(type), std::string(reqId), std::move(payload)});
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(ws.WriteText(*text + "\n").ok());
}

// A scripted agent: its own keys, enrollment by API key, the hello proofs.
struct Agent {
  std::string name;
  crypto::SecretBytes key;
  std::string pub;
  std::unique_ptr<net::WebSocket> ws;

  explicit Agent(std::string n) : name(std::move(n)) {
    auto k = crypto::Ed25519GenerateKey();
    EXPECT_TRUE(k.ok());
    key = std::move(*k);
    pub = util::HexEncode(key.sub(32, 32));
  }

  net::Response Register(const Client& c, const std::string& apiKey, bool temporary = false) {
    protocol::RegisterAPIKeyReq r;
    r.APIKey = apiKey;
    r.PubKey = pub;
    r.PubE2E = std::string(64, 'a');
    r.Name = name;
    r.Hostname = "host-" + name;
    r.OS = "linux";
    r.Arch = "amd64";
    r.AgentVer = "v0.6.2";
    r.Temporary = temporary;
    return c.Http("POST", "/v1/register/apikey", protocol::Marshal(r));
  }

  // Dials and answers the challenge; gives the hello answer (the first
  // frame's type instead, in Error, when it was not a hello challenge).
  protocol::HelloResponse Connect(const Client& c, const std::string& serverKey) {
    protocol::HelloResponse res;
    auto d = c.Dial("/v1/agent/ws?name=" + name);
    if (!d) {
      res.Error = "dial: " + d.error().message();
      return res;
    }
    ws = std::move(*d);
    Envelope challenge = readFrame(*ws);
    if (challenge.Type != "hello" || challenge.ReqID.empty()) {
      res.Error = "first frame " + challenge.Type;
      return res;
    }
    auto sig = crypto::Ed25519Sign(key.view(), name + "|" + challenge.ReqID);
    EXPECT_TRUE(sig.ok());
    protocol::HelloRequest h{
        "v1 " + util::Base64Encode(*sig), pub, name, "v0.6.2", "h", "linux", "amd64"};
    send(*ws, "hello", "", protocol::Marshal(h));
    Envelope answer = readFrame(*ws);
    EXPECT_TRUE(protocol::Unmarshal(answer.Payload, &res).ok()) << answer.Payload;
    if (res.OK) {
      // The control plane's proof: its pinned key over "server|" + challenge.
      std::string auth = res.ServerAuth;
      if (auth.rfind("v1 ", 0) == 0) auth = auth.substr(3);
      auto s = util::Base64Decode(auth);
      auto k = util::HexDecode(serverKey);
      EXPECT_TRUE(s && k && crypto::Ed25519Verify(*k, "server|" + challenge.ReqID, *s))
          << "server_auth does not verify";
    }
    return res;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(testing::ServerProcessOptions o) {
    server_ = std::make_unique<testing::ServerProcess>(o);
    ASSERT_TRUE(server_->Started()) << server_->Log();
    c_.base = server_->BaseUrl();
    c_.ws = server_->WsUrl();
    enroll_ = server_->AddApiKey("fleet", "enroll");
    console_ = server_->AddApiKey("ops", "console");
    ASSERT_FALSE(enroll_.empty());
    ASSERT_FALSE(console_.empty());
  }
  // An enrolled, connected agent.
  std::unique_ptr<Agent> online(const std::string& name) {
    auto a = std::make_unique<Agent>(name);
    auto reg = a->Register(c_, enroll_);
    EXPECT_EQ(200, reg.status) << reg.body;
    EXPECT_EQ(name, member(reg.body, "machine"));
    EXPECT_EQ(server_->ServerKey(), member(reg.body, "server_key"));
    auto hello = a->Connect(c_, server_->ServerKey());
    EXPECT_TRUE(hello.OK) << hello.Error;
    return a;
  }
  std::string execBody(const std::string& machine, const std::string& command) {
    json::Writer w;
    w.BeginObject();
    w.Text("command", command);
    w.Text("machine", machine);
    w.EndObject();
    return w.Take();
  }

  std::unique_ptr<testing::ServerProcess> server_;
  Client c_;
  std::string enroll_, console_;
};

TEST_F(ServerTest, RefusesWhatItMustWithAnErrorText) {
  auto a = online("ops-web1");
  const std::string big(2u << 20, 'x');
  const struct {
    const char* name;
    std::string method, path, body, key;
    int status;
  } kCases[] = {
      {"no key", "GET", "/v1/machines", "", "", 401},
      {"unknown key", "GET", "/v1/machines", "", "vsk_nope", 401},
      {"enroll key on the console API", "GET", "/v1/machines", "", enroll_, 403},
      {"console key", "GET", "/v1/machines", "", console_, 200},
      {"audit without key", "GET", "/v1/audit?limit=5", "", "", 401},
      {"e2epub of unknown machine", "GET", "/v1/machines/nope/e2epub", "", console_, 404},
      {"exec malformed", "POST", "/v1/exec", "{\"machine\":", console_, 400},
      {"exec wrong type", "POST", "/v1/exec", "{\"machine\":1}", console_, 400},
      {"exec unknown machine", "POST", "/v1/exec", execBody("nope", "x"), console_, 404},
      {"exec nothing to run", "POST", "/v1/exec", "{\"machine\":\"ops-web1\"}", console_, 400},
      {"exec as GET", "GET", "/v1/exec", "", console_, 405},
      {"register with a console key", "POST", "/v1/register/apikey",
       "{\"api_key\":\"" + console_ + "\",\"pub_key\":\"" + std::string(64, 'b') +
           "\",\"name\":\"ops-x\"}",
       "", 403},
      {"register with a bad key", "POST", "/v1/register/apikey",
       "{\"api_key\":\"bad\",\"pub_key\":\"" + std::string(64, 'b') + "\",\"name\":\"ops-x\"}", "",
       401},
      {"register a bad name", "POST", "/v1/register/apikey",
       "{\"api_key\":\"" + enroll_ + "\",\"pub_key\":\"" + std::string(64, 'b') +
           "\",\"name\":\"a/b\"}",
       "", 400},
      {"register a taken name", "POST", "/v1/register/apikey",
       "{\"api_key\":\"" + enroll_ + "\",\"pub_key\":\"" + std::string(64, 'b') +
           "\",\"name\":\"ops-web1\"}",
       "", 409},
      {"pair start without a key", "POST", "/v1/pair/start", "{}", "", 400},
      {"pair status unknown", "POST", "/v1/pair/status", "{\"token\":\"x\"}", "", 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::Response r = c_.Http(c.method, c.path, c.body, c.key);
    EXPECT_EQ(c.status, r.status) << r.body;
    if (c.status >= 400) {
      EXPECT_FALSE(member(r.body, "error").empty()) << r.body;
    }
  }
  // Oversized bodies are refused before any handler sees them.
  EXPECT_EQ(413, c_.Http("POST", "/v1/exec", big, console_).status);
  // The machine list shows the agent online.
  net::Response list = c_.Http("GET", "/v1/machines", "", console_);
  EXPECT_NE(std::string::npos, list.body.find("\"name\":\"ops-web1\"")) << list.body;
  EXPECT_NE(std::string::npos, list.body.find("\"online\":true")) << list.body;
  net::Response pub = c_.Http("GET", "/v1/machines/ops-web1/e2epub", "", console_);
  EXPECT_EQ(std::string(64, 'a'), member(pub.body, "pub_e2e"));
  EXPECT_EQ("ops", member(pub.body, "e2e_org"));
}

TEST_F(ServerTest, RefusesToServeBeyondLoopbackWithoutTls) {
  auto r = server_->Admin({"serve", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("refusing to listen on 0.0.0.0 without TLS")) << r.err;
}

TEST_F(ServerTest, HelloProofsBothWays) {
  auto a = online("ops-web1");  // checks the server's proof
  // Someone else's key under the same name is refused.
  Agent impostor("ops-web1");
  auto refused = impostor.Connect(c_, server_->ServerKey());
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ("authentication failed", refused.Error);
  // An unknown machine hears "deleted" before any challenge.
  Agent stranger("ops-nobody");
  EXPECT_EQ("first frame deleted", stranger.Connect(c_, server_->ServerKey()).Error);
}

TEST_F(ServerTest, RelaysOneShotCommandsAuditsThemAndReportsAVanishedAgent) {
  auto a = online("ops-web1");
  auto pending = std::async(std::launch::async, [&] {
    return c_.Http("POST", "/v1/exec", execBody("ops-web1", "echo hi"), console_);
  });
  Envelope exec = readUntil(*a->ws, "exec");
  protocol::ExecCommand cmd;
  ASSERT_TRUE(protocol::Unmarshal(exec.Payload, &cmd).ok());
  EXPECT_EQ("echo hi", cmd.Command);
  EXPECT_FALSE(cmd.FleetApproved);
  protocol::ExecResult result;
  result.ExitCode = 3;
  result.Stdout = "hi\n";
  send(*a->ws, "exec_result", exec.ReqID, protocol::Marshal(result));
  net::Response r = pending.get();
  ASSERT_EQ(200, r.status) << r.body;
  protocol::ExecResult got;
  ASSERT_TRUE(protocol::Unmarshal(r.body, &got).ok());
  EXPECT_EQ(3, got.ExitCode);
  EXPECT_EQ("hi\n", got.Stdout);

  // The agent drops mid-command: a clear error, not a hang.
  auto lost = std::async(std::launch::async, [&] {
    return c_.Http("POST", "/v1/exec", execBody("ops-web1", "sleep 100"), console_);
  });
  ASSERT_EQ("exec", readUntil(*a->ws, "exec").Type);
  a->ws->Close();
  net::Response gone = lost.get();
  EXPECT_EQ(502, gone.status);
  EXPECT_NE(std::string::npos, member(gone.body, "error").find("disconnected")) << gone.body;

  // Now offline.
  EXPECT_EQ(503, c_.Http("POST", "/v1/exec", execBody("ops-web1", "x"), console_).status);

  net::Response audit = c_.Http("GET", "/v1/audit?limit=2&machine=ops-web1", "", console_);
  ASSERT_EQ(200, audit.status);
  const std::size_t first = audit.body.find("\"command\":\"echo hi\"");
  const std::size_t second = audit.body.find("\"command\":\"sleep 100\"");
  ASSERT_NE(std::string::npos, first) << audit.body;
  ASSERT_NE(std::string::npos, second) << audit.body;
  EXPECT_LT(first, second) << "oldest first";
  EXPECT_NE(std::string::npos, audit.body.find("\"exit_code\":3")) << audit.body;
  EXPECT_NE(std::string::npos, audit.body.find("\"exit_code\":null")) << audit.body;
  EXPECT_NE(std::string::npos, audit.body.find("\"source\":\"api:ops\"")) << audit.body;
}

TEST_F(ServerTest, FleetPolicyPushAckApprovalAndApprovedRerun) {
  auto a = online("ops-web1");
  const std::string rules = "deny:rm -rf\n";
  auto set = server_->Admin({"set-policy", "-"}, rules);
  ASSERT_EQ(0, set.status) << set.err;
  Envelope pushed = readUntil(*a->ws, "policy");
  protocol::PolicyUpdate u;
  ASSERT_TRUE(protocol::Unmarshal(pushed.Payload, &u).ok());
  EXPECT_EQ(rules, u.Rules);
  EXPECT_EQ(policy::Fingerprint(rules), u.Version);
  send(*a->ws, "policy_ack", u.Version, protocol::Marshal(protocol::PolicyAck{u.Version, ""}));
  // Every connect gets it too.
  auto b = online("ops-web2");
  EXPECT_EQ(rules, [&] {
    protocol::PolicyUpdate v;
    (void)protocol::Unmarshal(readUntil(*b->ws, "policy").Payload, &v);
    return v.Rules;
  }());

  net::Response held = c_.Http("POST", "/v1/exec", execBody("ops-web1", "rm -rf /srv"), console_);
  ASSERT_EQ(202, held.status) << held.body;
  EXPECT_EQ("pending_approval", member(held.body, "status"));
  EXPECT_FALSE(member(held.body, "reason").empty());
  std::int64_t id = 0;
  ASSERT_TRUE(json::Decode(held.body, {{"approval_id", &id}}).ok());
  ASSERT_GT(id, 0);
  auto listed = server_->Admin({"pending"});
  EXPECT_NE(std::string::npos, listed.out.find("rm -rf /srv")) << listed.out;
  ASSERT_EQ(0, server_->Admin({"approve", std::to_string(id)}).status);
  auto machines = server_->Admin({"machines"});
  EXPECT_NE(std::string::npos, machines.out.find(u.Version)) << "ack recorded: " << machines.out;

  auto rerun = std::async(std::launch::async, [&] {
    return c_.Http("POST", "/v1/exec", execBody("ops-web1", "rm -rf /srv"), console_);
  });
  Envelope exec = readUntil(*a->ws, "exec");
  protocol::ExecCommand cmd;
  ASSERT_TRUE(protocol::Unmarshal(exec.Payload, &cmd).ok());
  EXPECT_TRUE(cmd.FleetApproved);
  send(*a->ws, "exec_result", exec.ReqID, protocol::Marshal(protocol::ExecResult{}));
  EXPECT_EQ(200, rerun.get().status);
  // The approval was for one run.
  EXPECT_EQ(202, c_.Http("POST", "/v1/exec", execBody("ops-web1", "rm -rf /srv"), console_).status);
}

TEST_F(ServerTest, SealedCommandsRelayUnreadOrAreRefusedWhenSealingIsOff) {
  auto a = online("ops-web1");
  const std::string body = "{\"e2e_pub\":\"" + std::string(64, 'c') +
                           "\",\"machine\":\"ops-web1\",\"sealed\":\"c2VhbGVk\",\"timeout\":5}";
  auto pending =
      std::async(std::launch::async, [&] { return c_.Http("POST", "/v1/exec", body, console_); });
  Envelope exec = readUntil(*a->ws, "exec");
  protocol::SealedExecCommand sc;
  ASSERT_TRUE(protocol::Unmarshal(exec.Payload, &sc).ok());
  EXPECT_EQ("c2VhbGVk", sc.SealedB64);
  EXPECT_EQ(std::string(64, 'c'), sc.ReplyPub);
  send(*a->ws, "exec_result", exec.ReqID,
       protocol::Marshal(protocol::SealedExecResult{"cmVwbHk=", 0}));
  net::Response r = pending.get();
  ASSERT_EQ(200, r.status);
  EXPECT_EQ("cmVwbHk=", member(r.body, "sealed_b64"));
  net::Response audit = c_.Http("GET", "/v1/audit?limit=1", "", console_);
  EXPECT_NE(std::string::npos, audit.body.find("\"command\":\"(sealed)\"")) << audit.body;
  EXPECT_EQ(std::string::npos, audit.body.find("c2VhbGVk"));

  ASSERT_EQ(0, server_->Admin({"set-e2e", "off"}).status);
  net::Response off = c_.Http("POST", "/v1/exec", body, console_);
  EXPECT_EQ(403, off.status);
  EXPECT_FALSE(member(off.body, "error").empty());
  net::Response pub = c_.Http("GET", "/v1/machines/ops-web1/e2epub", "", console_);
  EXPECT_NE(std::string::npos, pub.body.find("\"e2e_enabled\":false")) << pub.body;
}

TEST_F(ServerTest, ConsoleStreamRelayKillAndApprovalNeeded) {
  auto a = online("ops-web1");
  net::Response refusal;
  auto anon = c_.Dial("/v1/console/stream?machine=ops-web1", "", &refusal);
  ASSERT_FALSE(anon.ok());
  EXPECT_EQ(401, refusal.status);

  auto con = c_.Dial("/v1/console/stream?machine=ops-web1", console_);
  ASSERT_TRUE(con.ok()) << con.error().message();
  send(**con, "exec_stream", "console", "{\"command\":\"ls\"}");
  Envelope start = readUntil(*a->ws, "exec_stream");
  EXPECT_FALSE(start.ReqID.empty());
  EXPECT_NE("console", start.ReqID);
  send(**con, "stream_kill", "console", "{}");
  EXPECT_EQ(start.ReqID, readUntil(*a->ws, "stream_kill").ReqID);
  send(*a->ws, "stream_out", start.ReqID, protocol::Marshal(protocol::StreamOut{"stdout", "aGk="}));
  send(*a->ws, "stream_end", start.ReqID, protocol::Marshal(protocol::StreamEnd{130, "killed"}));
  Envelope out = readFrame(**con);
  EXPECT_EQ("stream_out", out.Type);
  EXPECT_NE(std::string::npos, out.Payload.find("aGk=")) << out.Payload;
  Envelope end = readFrame(**con);
  EXPECT_EQ("stream_end", end.Type);
  EXPECT_NE(std::string::npos, end.Payload.find("130"));

  // Held by the fleet policy: approval_needed, then the approved run.
  ASSERT_EQ(0, server_->Admin({"set-policy", "-"}, "deny:shutdown\n").status);
  auto held = c_.Dial("/v1/console/stream?machine=ops-web1", console_);
  ASSERT_TRUE(held.ok());
  send(**held, "exec_stream", "console", "{\"command\":\"shutdown now\"}");
  Envelope need = readFrame(**held);
  ASSERT_EQ("approval_needed", need.Type) << need.Payload;
  protocol::StreamApprovalNeeded an;
  ASSERT_TRUE(protocol::Unmarshal(need.Payload, &an).ok());
  ASSERT_EQ(0, server_->Admin({"approve", std::to_string(an.ApprovalID)}).status);
  Envelope approved = readUntil(*a->ws, "exec_stream");
  protocol::StreamStart ss;
  ASSERT_TRUE(protocol::Unmarshal(approved.Payload, &ss).ok());
  EXPECT_EQ("shutdown now", ss.Command);
  EXPECT_TRUE(ss.FleetApproved);
  send(*a->ws, "stream_end", approved.ReqID, protocol::Marshal(protocol::StreamEnd{0, ""}));
  EXPECT_EQ("stream_end", readFrame(**held).Type);
}

// A console that reads nothing while its agent streams far more than the
// server may queue for it: the server holds the agent back instead of
// dropping the console, and every byte arrives in order.
TEST_F(ServerTest, SlowConsoleHoldsTheAgentBackAndLosesNothing) {
  auto a = online("ops-db1");
  auto con = c_.Dial("/v1/console/stream?machine=ops-db1", console_);
  ASSERT_TRUE(con.ok()) << con.error().message();
  send(**con, "exec_stream", "console", "{\"command\":\"cat big\"}");
  Envelope start = readUntil(*a->ws, "exec_stream");
  ASSERT_FALSE(start.ReqID.empty());

  constexpr int kFrames = 160;  // 40 MiB of text, over the 16 MiB queue bound
  std::mutex mu;
  std::condition_variable cv;
  bool written = false;
  std::thread agent([&] {
    for (int i = 0; i < kFrames; ++i) {
      const std::string chunk(192u << 10, static_cast<char>('a' + i % 26));
      send(*a->ws, "stream_out", start.ReqID,
           protocol::Marshal(protocol::StreamOut{"stdout", util::Base64Encode(chunk)}));
    }
    send(*a->ws, "stream_end", start.ReqID, protocol::Marshal(protocol::StreamEnd{0, ""}));
    std::lock_guard lock(mu);
    written = true;
    cv.notify_all();
  });
  {
    // Held back, the agent cannot finish; unheld, it finishes at once and
    // the server has had to drop the console.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 3s, [&] { return written; });
  }
  int frames = 0;
  Envelope e;
  for (;;) {
    e = readFrame(**con);
    if (e.Type != "stream_out") break;
    protocol::StreamOut out;
    ASSERT_TRUE(protocol::Unmarshal(e.Payload, &out).ok());
    auto bytes = util::Base64Decode(out.B64);
    ASSERT_TRUE(bytes && bytes->size() == (192u << 10));
    ASSERT_EQ(static_cast<char>('a' + frames % 26), (*bytes)[0]);
    ++frames;
  }
  agent.join();
  EXPECT_EQ("stream_end", e.Type);
  EXPECT_EQ(kFrames, frames);
}

TEST_F(ServerTest, RevokeAndDeleteReachConnectedAgents) {
  auto a = online("ops-web1");
  auto b = online("ops-web2");
  ASSERT_EQ(0, server_->Admin({"revoke-machine", "ops-web1"}).status);
  EXPECT_EQ("revoked", readUntil(*a->ws, "revoked").Type);
  auto again = a->Connect(c_, server_->ServerKey());
  EXPECT_FALSE(again.OK);
  EXPECT_EQ("revoked", again.Error);
  net::Response list = c_.Http("GET", "/v1/machines", "", console_);
  EXPECT_NE(std::string::npos, list.body.find("\"blocked\":true")) << list.body;

  ASSERT_EQ(0, server_->Admin({"delete-machine", "ops-web2"}).status);
  EXPECT_EQ("deleted", readUntil(*b->ws, "deleted").Type);
  EXPECT_EQ("first frame deleted", b->Connect(c_, server_->ServerKey()).Error);
  EXPECT_NE(0, server_->Admin({"revoke-machine", "ops-nobody"}).status);
}

// The phone page as a plain form: wrong codes count, the right one approves.
TEST_F(ServerTest, PairingCodeAttemptsClaimAndTemporaryTakeover) {
  Agent agent("unused");
  auto startPairing = [&] {
    protocol::PairStartReq s;
    s.PubKey = agent.pub;
    s.Hostname = "laptop";
    net::Response r = c_.Http("POST", "/v1/pair/start", protocol::Marshal(s));
    EXPECT_EQ(200, r.status);
    protocol::PairStartResponse p;
    EXPECT_TRUE(protocol::Unmarshal(r.body, &p).ok());
    return p;
  };
  auto state = [&](const std::string& token) {
    return member(c_.Http("POST", "/v1/pair/status", "{\"token\":\"" + token + "\"}").body,
                  "state");
  };
  auto post = [&](const std::string& token, const std::string& form) {
    net::Request req{"POST",
                     c_.base + "/pair/" + token,
                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                     form};
    net::RequestOptions o;
    o.transport.proxy = net::ProxyConfig{};
    auto r = Do(req, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->body : "";
  };

  protocol::PairStartResponse p = startPairing();
  ASSERT_EQ(14u, p.Code.size()) << p.Code;
  net::Response page = c_.Http("GET", "/pair/" + p.Token + "?name=web1&org=ops", "");
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body.find("value=\"web1\""));
  EXPECT_EQ(std::string::npos, page.body.find(p.Code)) << "the page never shows the code";
  EXPECT_EQ(std::string::npos, page.body.find("<script"));
  for (int i = 0; i < 5; ++i)
    post(p.Token, "code=WRONG-CODE-0000&org=ops&name=web1&action=approve");
  EXPECT_EQ("expired", state(p.Token));

  p = startPairing();
  EXPECT_EQ("pending", state(p.Token));
  std::string code;
  for (char ch : p.Code) {
    if (ch != '-') code += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  post(p.Token, "code=" + code + "&org=ops&name=web1&action=approve");
  EXPECT_EQ("approved", state(p.Token));
  protocol::PairClaimRequest claim{agent.pub, "", p.Token, "", "v1 AAAA", true};
  EXPECT_EQ(403, c_.Http("POST", "/v1/pair/claim", protocol::Marshal(claim)).status);
  auto sig = crypto::Ed25519Sign(agent.key.view(), "vesk-pair-claim|" + p.Token);
  claim.Auth = "v1 " + util::Base64Encode(*sig);
  net::Response claimed = c_.Http("POST", "/v1/pair/claim", protocol::Marshal(claim));
  ASSERT_EQ(200, claimed.status) << claimed.body;
  EXPECT_EQ("ops-web1", member(claimed.body, "machine"));
  EXPECT_EQ(server_->ServerKey(), member(claimed.body, "server_key"));

  // The temporary session retires; a new temporary session takes the name.
  agent.name = "ops-web1";
  ASSERT_TRUE(agent.Connect(c_, server_->ServerKey()).OK);
  send(*agent.ws, "retire", "", "");
  EXPECT_TRUE(readFrame(*agent.ws).Type.rfind("read failed", 0) == 0);
  Agent next("ops-web1");
  EXPECT_EQ(200, next.Register(c_, enroll_, true).status);
  EXPECT_TRUE(next.Connect(c_, server_->ServerKey()).OK);
}

TEST(ServerTls, EnrollsGreetsAndRelaysOverTls) {
  const testsupport::TestPki pki = testsupport::MakeTestPki({"127.0.0.1"});
  testing::ServerProcess server({pki.cert_pem, pki.key_pem});
  ASSERT_TRUE(server.Started()) << server.Log();
  ASSERT_EQ(0u, server.BaseUrl().rfind("https://", 0));
  Client c{server.BaseUrl(), server.WsUrl(), pki.ca_pem};
  const std::string enroll = server.AddApiKey("fleet", "enroll,console");
  Agent a("ops-tls");
  ASSERT_EQ(200, a.Register(c, enroll).status);
  ASSERT_TRUE(a.Connect(c, server.ServerKey()).OK);
  auto pending = std::async(std::launch::async, [&] {
    return c.Http("POST", "/v1/exec", "{\"argv\":[\"id\"],\"machine\":\"ops-tls\"}", enroll);
  });
  Envelope exec = readUntil(*a.ws, "exec");
  send(*a.ws, "exec_result", exec.ReqID,
       protocol::Marshal(protocol::ExecResult{7, "", "", "", "", ""}));
  net::Response r = pending.get();
  EXPECT_EQ(200, r.status);
  EXPECT_NE(std::string::npos, r.body.find("\"exit_code\":7"));
}

}  // namespace
}  // namespace vesk
