#pragma once
// A scripted control plane on loopback (plain or TLS), built on the net
// server half: it plays the control plane's side of the agent WebSocket,
// either handing each connection to the test (NextPeer) or running a script
// on it, and an agent loop run in-process against it with captured logs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection.h"
#include "agent/session_ctl.h"
#include "agent/state.h"
#include "crypto/crypto.h"
#include "net/server.h"
#include "protocol/records.h"
#include "protocol/wsconn.h"
#include "support/test_pki.h"
#include "util/codec.h"
#include "util/log.h"

namespace vesk::agent::testing {

using namespace std::chrono_literals;

// The control plane's end of one agent connection.
class Peer {
 public:
  Peer(net::WebSocket& ws, std::string query, int id)
      : ws_(ws), query_(std::move(query)), id_(id) {}

  int Id() const { return id_; }

  const std::string& Query() const { return query_; }

  bool Send(std::string_view type, std::string_view req_id, std::string_view payload = {}) {
    auto frame = protocol::Marshal(
        protocol::Envelope{std::string(type), std::string(req_id), std::string(payload)});
    if (!frame) return false;
    return ws_.WriteText(*frame + "\n").ok();
  }
  bool SendRaw(std::string_view text) { return ws_.WriteText(text).ok(); }

  // The next frame within `within`; an error when the connection ended.
  util::Result<protocol::Envelope> Read(std::chrono::seconds within = 60s) {
    ws_.SetReadDeadline(net::Clock::now() + within);
    auto m = ws_.Read();
    if (!m) return m.error();
    protocol::Envelope e;
    if (auto st = protocol::Unmarshal(m->data, &e); !st) return st.error();
    return e;
  }

  // Reads until a frame of `type` (and req_id when given) arrives; frames of
  // other types are kept in Others().
  protocol::Envelope Expect(std::string_view type, std::string_view req_id = {}) {
    for (auto it = others_.begin(); it != others_.end(); ++it) {
      if (it->Type == type && (req_id.empty() || it->ReqID == req_id)) {
        protocol::Envelope e = std::move(*it);
        others_.erase(it);
        return e;
      }
    }
    for (;;) {
      auto e = Read();
      if (!e) {
        ADD_FAILURE() << "connection ended waiting for " << type << ": " << e.error().message();
        return {};
      }
      if (e->Type == type && (req_id.empty() || e->ReqID == req_id)) return *e;
      others_.push_back(*e);
    }
  }
  std::vector<protocol::Envelope>& Others() { return others_; }

  // Plays the hello exchange: sends a challenge, checks the agent's
  // signature and answers ok, signed with `serverKey` (unsigned when null).
  // A connection that ends meanwhile (the agent stopping) gives an empty
  // request; a bad signature fails the test.
  protocol::HelloRequest Hello(const crypto::SecretBytes* serverKey,
                               std::string authPrefix = "v1 ") {
    const std::string challenge = "challenge-" + std::to_string(++counter_);
    protocol::HelloRequest req;
    if (!Send("hello", challenge)) return req;
    auto e = Read();
    if (!e) return req;
    EXPECT_EQ("hello", e->Type);
    EXPECT_TRUE(protocol::Unmarshal(e->Payload, &req).ok());
    auto pub = util::HexDecode(req.PubKey);
    auto sig = util::Base64Decode(req.Auth.size() > 3 ? req.Auth.substr(3) : "");
    EXPECT_EQ("v1 ", req.Auth.substr(0, 3));
    EXPECT_TRUE(pub && sig && crypto::Ed25519Verify(*pub, req.Name + "|" + challenge, *sig))
        << "agent signature";
    protocol::HelloResponse resp;
    resp.OK = true;
    resp.ServerVer = "test";
    if (serverKey != nullptr) {
      auto s = crypto::Ed25519Sign(serverKey->view(), "server|" + challenge);
      EXPECT_TRUE(s.ok());
      resp.ServerAuth = authPrefix + util::Base64Encode(*s);
    }
    (void)Send("hello", "", protocol::Marshal(resp));
    return req;
  }

  void Close() { ws_.Close(); }

 private:
  net::WebSocket& ws_;
  std::string query_;
  std::vector<protocol::Envelope> others_;
  int id_;
  int counter_ = 0;
};

class ControlPlane {
 public:
  // With tls, a throw-away CA; TransportOptions() trusts it.
  explicit ControlPlane(bool tls = false) {
    net::ServerOptions so;
    if (tls) {
      pki_ = testsupport::MakeTestPki();
      so.tls = net::ServerTls{pki_.cert_pem, pki_.key_pem};
    }
    server_ = std::make_unique<net::Server>(so);
    net::WebSocketHandler h;
    h.admit = [this](const net::ServerRequest&) -> std::optional<net::ServerResponse> {
      std::lock_guard<std::mutex> lock(mu_);
      accepts_.push_back(std::chrono::steady_clock::now());
      if (refuse_) return net::ServerResponse{403, {}, "{\"error\":\"forbidden\"}"};
      return std::nullopt;
    };
    h.serve = [this](const net::ServerRequest& req, net::WebSocket& ws) { serve(req, ws); };
    server_->HandleWebSocket("/v1/agent/ws", h);
    EXPECT_TRUE(server_->Start().ok());
    auto key = crypto::Ed25519GenerateKey();
    serverKey_ = std::move(*key);
  }
  ~ControlPlane() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->Stop();
  }

  std::string Url() const { return server_->BaseUrl(); }
  net::TransportOptions Transport() const {
    net::TransportOptions t;
    t.extra_ca_pem = pki_.ca_pem;
    return t;
  }
  const std::string& CaPem() const { return pki_.ca_pem; }
  const crypto::SecretBytes& ServerKey() const { return serverKey_; }
  std::string ServerKeyHex() const {
    return util::HexEncode(serverKey_.sub(crypto::kEd25519SeedSize, 32));
  }

  // Runs `script` on every later connection instead of handing it out.
  void Script(std::function<void(Peer&)> script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }
  void RefuseUpgrades() {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = true;
  }

  // The next connection, handed to the test; it stays open until the agent
  // closes it or Release is called.
  Peer* NextPeer(std::chrono::seconds within = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, within, [this] { return !waiting_.empty(); })) {
      ADD_FAILURE() << "no agent connection within " << within.count() << "s";
      return nullptr;
    }
    Peer* p = waiting_.front();
    waiting_.pop_front();
    return p;
  }
  void Release(Peer* p) {
    std::lock_guard<std::mutex> lock(mu_);
    released_.push_back(p->Id());
    cv_.notify_all();
  }

  // Waits until n scripted connections have run their script to the end;
  // what a script stored is then safe to read.
  bool WaitScriptsDone(int n, std::chrono::seconds within = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return scripts_done_ >= n; });
  }

  std::vector<std::chrono::steady_clock::time_point> Accepts() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepts_;
  }

 private:
  void serve(const net::ServerRequest& req, net::WebSocket& ws) {
    std::function<void(Peer&)> script;
    int id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      script = script_;
      id = ++peers_;
    }
    Peer peer(ws, req.Query(), id);
    if (script) {
      script(peer);
      std::lock_guard<std::mutex> lock(mu_);
      ++scripts_done_;
      cv_.notify_all();
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    waiting_.push_back(&peer);
    cv_.notify_all();
    cv_.wait(lock, [&] {
      return stopping_ || std::find(released_.begin(), released_.end(), id) != released_.end();
    });
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &peer), waiting_.end());
  }

  testsupport::TestPki pki_;
  std::unique_ptr<net::Server> server_;
  crypto::SecretBytes serverKey_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::function<void(Peer&)> script_;
  std::deque<Peer*> waiting_;
  std::vector<int> released_;
  int peers_ = 0;
  int scripts_done_ = 0;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
  bool refuse_ = false;
  bool stopping_ = false;
};

// Log lines captured for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    prev_ = util::SetLogSink([this](std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::string_view l = line;
        if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
        lines_.emplace_back(l);
      }
      std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
      cv_.notify_all();
    });
  }
  ~LogCapture() { util::SetLogSink(prev_); }

  // Waits for a line containing text; true when it came.
  bool WaitFor(std::string_view text, std::chrono::seconds within = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return countLocked(text) > 0; });
  }
  bool WaitForCount(std::string_view text, std::size_t n, std::chrono::seconds within = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return countLocked(text) >= n; });
  }
  std::size_t Count(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::size_t countLocked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  util::LogSink prev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The connection loop run in-process until Stop (or until it ends itself).
class LoopUnderTest {
 public:
  LoopUnderTest(ControlPlane& cp, Timings timings = FastTimings(), bool pinKey = true) {
    keys_.config = Config{cp.Url(), "acme-web 1", pinKey ? cp.ServerKeyHex() : ""};
    auto id = NewIdentity();
    keys_.identity = std::move(*id);
    auto e2e = e2e::GenerateKeyPair();
    e2e_ = std::move(*e2e);
    keys_.e2e = &e2e_;
    options_.timings = timings;
    options_.transport = cp.Transport();
  }
  ~LoopUnderTest() { Stop(); }

  static Timings FastTimings() {
    Timings t;
    t.backoff_base = 20ms;
    t.backoff_cap = 100ms;
    return t;
  }

  AgentKeys& Keys() { return keys_; }
  // What the session control announced, one line each.
  std::vector<std::string> Announced() {
    std::lock_guard<std::mutex> lock(mu_);
    return announced_;
  }
  LoopOptions& Options() { return options_; }
  const e2e::KeyPair& E2E() const { return e2e_; }

  void Start() {
    thread_ = std::thread([this] {
      EXPECT_TRUE(ServeLoop(keys_, session_, options_).ok());
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // True when the loop ended by itself within `within`.
  bool WaitEnded(std::chrono::seconds within = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [this] { return ended_; });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    session_.ShutDown();
    thread_.join();
  }

 private:
  AgentKeys keys_;
  e2e::KeyPair e2e_;
  LoopOptions options_;
  SessionCtl session_{[this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    announced_.emplace_back(line);
  }};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<std::string> announced_;
};

}  // namespace vesk::agent::testing
