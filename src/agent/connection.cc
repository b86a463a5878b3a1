#include "agent/connection.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/commands.h"
#include "agent/exec_policy.h"
#include "agent/update.h"
#include "agent/verbs.h"
#include "crypto/crypto.h"
#include "net/websocket.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "protocol/endpoints.h"
#include "protocol/wsconn.h"
#include "util/codec.h"
#include "util/duration.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"

namespace vesk::agent {

const util::Error ErrShutdown = util::Error::Sentinel("shutdown");
const util::Error ErrMachineRevoked = util::Error::Sentinel("machine revoked");
const util::Error ErrMachineDeleted = util::Error::Sentinel("machine deleted");

namespace {

using Clock = std::chrono::steady_clock;

// The command tasks of one loop. Every task is an owned thread; finished ones
// are joined on the next spawn, the rest when the group is waited for. When
// no task has run for a while, freed buffers go back to the system, so an
// idle agent does not sit on the memory of its last large outputs.
class taskGroup {
 public:
  explicit taskGroup(std::chrono::nanoseconds idle_trim)
      : idleTrim_(idle_trim), trimmer_([this](std::stop_token st) { trimLoop(st); }) {}
  ~taskGroup() { Wait(); }

  // Starts fn on a thread of its own; false when the system has no thread
  // to give (fn is not run).
  bool Spawn(std::function<void()> fn) {
    std::list<std::thread> done;
    bool started = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done.splice(done.end(), finished_);
      auto it = running_.emplace(running_.end());
      try {
        *it = std::thread([this, it, fn = std::move(fn)] {
          fn();
          std::lock_guard<std::mutex> lock(mu_);
          finished_.splice(finished_.end(), running_, it);
          --active_;
          cv_.notify_all();
        });
        ++active_;
        ++generation_;
      } catch (const std::system_error&) {
        running_.erase(it);
        started = false;
      }
    }
    for (auto& t : done) t.join();
    return started;
  }

  // Waits for every task to finish.
  void Wait() {
    std::list<std::thread> all;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return active_ == 0; });
      all.splice(all.end(), finished_);
    }
    for (auto& t : all) t.join();
  }

 private:
  void trimLoop(std::stop_token st) {
    std::unique_lock<std::mutex> lock(mu_);
    std::uint64_t trimmedAt = 0;
    while (!st.stop_requested()) {
      // Wait for an idle spell that follows new work.
      cv_.wait(lock, st, [&] { return active_ == 0 && generation_ != trimmedAt; });
      if (st.stop_requested()) return;
      std::uint64_t gen = generation_;
      bool busy = cv_.wait_for(lock, st, idleTrim_, [&] { return generation_ != gen; });
      if (st.stop_requested()) return;
      if (busy) continue;
      trimmedAt = gen;
      lock.unlock();
      platform::ReleaseFreeMemory();
      lock.lock();
    }
  }

  std::chrono::nanoseconds idleTrim_;
  std::mutex mu_;  // guards running_, finished_, active_, generation_
  std::condition_variable_any cv_;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;
  int active_ = 0;
  std::uint64_t generation_ = 0;  // counts spawns
  std::jthread trimmer_;          // last: starts after the members it uses
};

std::string helloPayload(const AgentKeys& keys, std::string_view challenge, util::Status* err) {
  auto sig = crypto::Ed25519Sign(keys.identity.Priv.view(),
                                 keys.config.Name + "|" + std::string(challenge));
  if (!sig) {
    *err = sig.error();
    return {};
  }
  protocol::HelloRequest req;
  req.Auth = "v1 " + util::Base64Encode(*sig);
  req.PubKey = keys.identity.PubHex;
  req.Name = keys.config.Name;
  req.AgentVer = kVersion;
  req.Hostname = Hostname();
  req.OS = platform::OSName();
  req.Arch = platform::ArchName();
  return protocol::Marshal(req);
}

// Checks the control plane's signature over "server|" + challenge.
util::Status verifyServer(const Config& cfg, const protocol::HelloResponse& resp,
                          std::string_view challenge) {
  if (cfg.ServerKey.empty()) {
    util::LogLine(
        "agent: WARNING: no server key pinned \xE2\x80\x94 skipping control-plane identity "
        "verification (re-enroll to pin it)");
    return util::Ok();
  }
  auto key = util::HexDecode(cfg.ServerKey);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) {
    return util::Error::New(
        "corrupt server_key in config \xE2\x80\x94 refusing to connect without a valid pin; "
        "re-enroll");
  }
  std::string_view auth = resp.ServerAuth;
  if (util::StartsWith(auth, "v1 ")) auth.remove_prefix(3);
  auto sig = resp.ServerAuth.empty() ? std::nullopt : util::Base64Decode(auth);
  if (!sig || !crypto::Ed25519Verify(*key, "server|" + std::string(challenge), *sig)) {
    return util::Error::New(
        "control plane identity verification FAILED (missing or bad server signature) "
        "\xE2\x80\x94 refusing connection");
  }
  return util::Ok();
}

// Reads one frame with a deadline.
util::Result<protocol::Envelope> readWithin(protocol::WSConn& conn, std::chrono::nanoseconds d) {
  conn.SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(d));
  return conn.ReadEnvelope();
}

util::Status helloExchange(protocol::WSConn& conn, const AgentKeys& keys, const Timings& t) {
  auto first = readWithin(conn, t.hello_read);
  std::string challenge;
  if (first && first->Type == protocol::kTypeHello) {
    if (first->ReqID.empty()) return util::Error::New("server sent empty hello challenge");
    challenge = first->ReqID;
  } else if (first && first->Type == protocol::kTypeDeleted) {
    return ErrMachineDeleted;
  } else if (first && first->Type == protocol::kTypeRevoked) {
    return ErrMachineRevoked;
  } else {
    return util::Errorf("expected hello, got %s/%s", first ? first->Type : std::string(),
                        first ? std::string("<nil>") : first.error().message());
  }

  util::Status signErr;
  std::string payload = helloPayload(keys, challenge, &signErr);
  if (!signErr) return signErr;
  if (auto st = conn.WriteEnvelope(protocol::kTypeHello, "", payload); !st) return st;

  auto answer = readWithin(conn, t.hello_read);
  if (!answer) return answer.error();
  protocol::HelloResponse resp;
  if (!protocol::Unmarshal(answer->Payload, &resp)) {
    resp = protocol::HelloResponse{};
    resp.Error = "rejected";
  }
  if (!resp.OK) {
    if (resp.Error == "revoked") return ErrMachineRevoked;
    return util::Errorf("server rejected hello: %s", resp.Error);
  }
  return verifyServer(keys.config, resp, challenge);
}

// Sends a ping every `every` until stopped; errors are ignored (the read
// deadline notices a dead connection).
void keepAlive(std::stop_token st, protocol::WSConn& conn, std::chrono::nanoseconds every) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  while (!cv.wait_for(lock, st, every, [] { return false; })) {
    if (st.stop_requested()) return;
    (void)conn.Ping();
  }
}

// Hands one frame to its handler; an error ends the connection.
util::Status dispatch(protocol::Envelope frame, const CommandContext& ctx, const AgentKeys& keys,
                      const LoopOptions& options, taskGroup& tasks) {
  const std::string& type = frame.Type;
  if (type == protocol::kTypeDeleted) return ErrMachineDeleted;
  if (type == protocol::kTypeRevoked) return ErrMachineRevoked;
  if (type == protocol::kTypeExec) {
    const std::string id = frame.ReqID;
    if (!tasks.Spawn([ctx, frame = std::move(frame)] { HandleExecFrame(ctx, frame); })) {
      // Every frame is answered, even when the system is out of threads.
      protocol::ExecResult r;
      r.ExitCode = 126;
      r.Error = "too many concurrent commands on this machine";
      ReplyExec(*ctx.conn, id, r);
    }
  } else if (type == protocol::kTypeExecStream) {
    const std::string id = frame.ReqID;
    if (!tasks.Spawn([ctx, frame = std::move(frame)] { HandleStream(ctx, frame); })) {
      (void)ctx.conn->WriteEnvelope(protocol::kTypeStreamEnd, id,
                                    protocol::Marshal(protocol::StreamEnd{
                                        126, "too many concurrent commands on this machine"}));
    }
  } else if (type == protocol::kTypeStreamStdin || type == protocol::kTypeStreamKill) {
    HandleStreamInput(frame);
  } else if (type == protocol::kTypePolicy) {
    if (auto st = HandlePolicyFrame(ProcessFleetPolicy(), SenderFor(*ctx.conn), frame); !st) {
      util::Logf("agent: installing fleet policy failed: %v", st.error());
    }
  } else if (type == protocol::kTypeUpdate) {
    util::Status st =
        options.update ? options.update(keys.config, frame) : HandleUpdate(keys.config, frame);
    if (!st) {
      if (util::Is(st.error(), ErrShutdown)) return ErrShutdown;
      util::Logf("agent: update failed: %v", st.error());
    }
  } else if (type != protocol::kTypePong) {
    util::Logf("agent: ignoring frame %q", type);
  }
  return util::Ok();
}

util::Status dialAndServe(const AgentKeys& keys, SessionCtl& session, const LoopOptions& options,
                          taskGroup& tasks) {
  const Timings& t = options.timings;
  const std::string url = AgentEndpoint(keys.config.Server, keys.config.Name);
  net::DialOptions dial;
  dial.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t.handshake);
  dial.transport = options.transport;
  auto ws = net::Dial(url, dial);
  if (!ws) {
    if (util::IsKind(ws.error(), &net::kHandshakeRefused)) {
      return util::Errorf("dial %s: %s", url, ws.error().message());
    }
    return util::Errorf("dial %s: %w", url, ws.error());
  }
  auto conn = std::make_shared<protocol::WSConn>(std::move(*ws));
  // From here every exit path closes the connection, without a closing
  // handshake, and unregisters it from the session.
  struct closer {
    std::shared_ptr<protocol::WSConn> conn;
    SessionCtl& session;
    ~closer() {
      session.Detach();
      conn->Close();
    }
  } closeOnExit{conn, session};
  conn->SetReadLimit(protocol::kAgentReadLimit);
  net::WebSocket* raw = &conn->Conn();
  const auto deadline = std::chrono::duration_cast<net::Clock::duration>(t.read_deadline);
  raw->SetPongHandler(
      [raw, deadline](std::string_view) { raw->SetReadDeadline(net::Clock::now() + deadline); });
  // Registered right away, so that ending the session also ends a hello
  // exchange in progress.
  // A session that stopped meanwhile closes it at once instead.
  if (!session.Attach(conn)) return ErrShutdown;

  if (auto st = helloExchange(*conn, keys, t); !st) {
    // A session ended during the hello closed the connection under it.
    return session.Stopped() ? util::Status(ErrShutdown) : st;
  }
  // From now on ending the session retires the enrollment on it first.
  session.Established();
  if (!keys.config.ServerKey.empty()) {
    util::Logf("agent: connected to %s as %q (control plane identity verified)", keys.config.Server,
               keys.config.Name);
  }

  std::jthread pinger(
      [&conn = *conn, every = t.ping_every](std::stop_token st) { keepAlive(st, conn, every); });
  CommandContext ctx{conn, std::make_shared<CommandSlots>(kCommandSlots), keys.e2e, &session,
                     &options.timings};
  for (;;) {
    auto frame = readWithin(*conn, t.read_deadline);
    if (!frame) {
      if (session.Stopped()) return ErrShutdown;
      return frame.error();
    }
    if (auto st = dispatch(std::move(*frame), ctx, keys, options, tasks); !st) return st;
  }
}

}  // namespace

std::string AgentEndpoint(const std::string& server, const std::string& name) {
  std::string base;
  if (server.size() < 8) {
    base = "wss://" + server;
  } else if (util::StartsWith(server, "http://")) {
    base = "ws://" + server.substr(7);
  } else if (server.size() > 8 && util::StartsWith(server, "https://")) {
    base = "wss://" + server.substr(8);
  } else {
    base = "wss://" + server;
  }
  return base + "/v1/agent/ws?name=" + protocol::QueryEscape(name);
}

util::Status DialAndServe(const AgentKeys& keys, SessionCtl& session, const LoopOptions& options) {
  taskGroup tasks(options.timings.idle_trim);
  return dialAndServe(keys, session, options, tasks);
}

util::Status ServeLoop(const AgentKeys& keys, SessionCtl& session, const LoopOptions& options) {
  // Every command runs on a thread of its own; idle trimming needs their
  // buffers in the one heap it can shrink.
  platform::ShareOneHeap();
  const Timings& t = options.timings;
  taskGroup tasks(t.idle_trim);
  std::chrono::nanoseconds base = t.backoff_base;
  for (;;) {
    if (session.Stopped()) break;
    const auto start = Clock::now();
    util::Status st = dialAndServe(keys, session, options, tasks);
    const util::Error& err = st.error();
    if (st || util::Is(err, ErrShutdown)) break;
    if (util::Is(err, ErrMachineRevoked)) {
      util::Logf(
          "agent: machine %q was revoked by the operator \xE2\x80\x94 retiring (state files kept "
          "for forensics)",
          keys.config.Name);
      break;
    }
    if (util::Is(err, ErrMachineDeleted)) {
      util::Logf(
          "agent: machine %q was deleted by the operator \xE2\x80\x94 retiring (state files kept; "
          "re-enroll to use this host again)",
          keys.config.Name);
      break;
    }
    if (Clock::now() - start > t.backoff_reset) base = t.backoff_base;
    util::Logf("agent: disconnected: %q \xE2\x80\x94 reconnecting in %s", err.message(),
               util::FormatDuration(base));
    const auto half = static_cast<std::uint64_t>(base.count() / 2);
    auto r = crypto::RandomUniform(half + 1);
    const std::int64_t jitter =
        r ? static_cast<std::int64_t>(*r) : static_cast<std::int64_t>(half / 2);
    const std::chrono::nanoseconds pause(base.count() + jitter - base.count() / 4);
    base = std::min(base * 2, t.backoff_cap);
    if (session.Wait(pause)) break;
  }
  // Nobody can read or stop what still runs: end the streams, let the
  // one-shot commands finish within their limits.
  KillAllStreams();
  tasks.Wait();
  return util::Ok();
}

util::Status Run(const std::string& dir) { return Run(dir, LoopOptions{}); }

util::Status Run(const std::string& dir, const LoopOptions& options) {
  platform::ShareOneHeap();  // before any thread allocates
  auto cfg = LoadConfig(dir);
  if (!cfg) return cfg.error();
  auto id = LoadOrCreate(dir);
  if (!id) return id.error();
  auto e2e = LoadOrCreateE2EKey(dir);
  if (!e2e) return e2e.error();
  if (auto st = LoadLocalPolicy(); !st) return st;
  AgentKeys keys{std::move(*cfg), std::move(*id), &*e2e};
  SessionCtl none = SessionCtl::Absent();
  return ServeLoop(keys, none, options);
}

}  // namespace vesk::agent
