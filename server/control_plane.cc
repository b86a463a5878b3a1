// The control plane. HTTP handlers run on the server's workers; agents and
// console streams are async WebSocket connections (no thread each); the
// pieces meet in the hub below, under one lock that is never held across
// I/O (AsyncWebSocket::Send only queues).
#include "control_plane.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/crypto.h"
#include "identity.h"
#include "json/json.h"
#include "net/server.h"
#include "pages.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "policy/policy.h"
#include "protocol/records.h"
#include "store.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"
#include "web.h"

namespace vesk::server {

using net::Reply;
using net::ServerRequest;
using net::ServerResponse;
using protocol::Envelope;

namespace {

constexpr const char* kServerVersion = "vesk-server v0.6.2";
constexpr std::size_t kMaxBody = 1u << 20;
// An agent's result may carry 8 MiB of each stream, twice when not UTF-8.
constexpr std::size_t kAgentReadLimit = 48u << 20;
constexpr std::size_t kConsoleReadLimit = 1u << 20;
// Agents ping every 30 seconds.
constexpr std::chrono::seconds kAgentIdle{100};
// A console that reads slower than its agent streams holds the agent's
// reading (and, through TCP, the agent's output) once this much waits to be
// sent to it, until it is down to kRelayLow: the server's memory stays
// bounded and the slow console is not dropped.
constexpr std::size_t kRelayHigh = 2u << 20;
constexpr std::size_t kRelayLow = 1u << 20;
constexpr std::int64_t kPairingSeconds = 600;
constexpr int kPairingAttempts = 5;
constexpr std::int64_t kMaxPendingPairings = 200;
constexpr std::int64_t kDefaultTimeout = 30;
// A one-shot command's answer may come this long after its own time limit.
constexpr std::int64_t kExecGraceSeconds = 30;
// Inline update data keeps the frame well under the agent's 8 MiB limit.
constexpr std::size_t kMaxInlineUpdate = 4u << 20;
constexpr const char* kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

ServerResponse jsonAnswer(int status, std::string body) {
  return ServerResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

ServerResponse jsonError(int status, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Text("error", message);
  w.EndObject();
  return jsonAnswer(status, w.Take());
}

std::string frame(std::string_view type, std::string_view reqId, std::string payload) {
  auto text =
      protocol::Marshal(Envelope{std::string(type), std::string(reqId), std::move(payload)});
  if (!text) return std::string();
  *text += '\n';  // the encoder reserved room for it
  return std::move(*text);
}

// A frame relayed from a text message: its payload was checked, JSON and
// UTF-8, when the message was decoded, so it is not checked a second time.
std::string relayFrame(std::string_view type, std::string payload) {
  std::string text =
      protocol::MarshalValidated(Envelope{std::string(type), "", std::move(payload)});
  text += '\n';  // the encoder reserved room for it
  return text;
}
std::string relayFrame(std::string_view type, std::string_view payload) {
  std::string text = protocol::MarshalValidated(type, "", payload);
  text += '\n';
  return text;
}

bool isHexKey(std::string_view s) { return s.size() == 64 && util::HexDecode(s).has_value(); }

// Machine names: letters, digits, '-', '_' and '.', at most 64.
bool validMachineName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string orgOf(std::string_view machine) {
  const std::size_t dash = machine.find('-');
  return std::string(dash == std::string_view::npos ? std::string_view() : machine.substr(0, dash));
}

std::string randomHex(std::size_t bytes) {
  auto r = crypto::RandomBytes(bytes);
  return r ? util::HexEncode(*r) : std::string();
}

std::string displayCommand(const std::string& command, const std::vector<std::string>& argv) {
  if (!argv.empty()) return util::Join(argv, " ");
  return command;
}

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

bool verifyV1(std::string_view pubHex, std::string_view message, std::string_view auth) {
  if (auth.substr(0, 3) != "v1 ") return false;
  auto sig = util::Base64Decode(auth.substr(3));
  auto pub = util::HexDecode(pubHex);
  return sig && pub && crypto::Ed25519Verify(*pub, message, *sig);
}

// Who may take a machine name: nobody holds it; a temporary enrollment
// gives way to a new temporary session (retired or not) and, once retired,
// to anyone; the same key may enroll again unless revoked.
bool mayTake(const std::optional<Machine>& existing, const std::string& pubKey, bool temporary) {
  if (!existing) return true;
  if (existing->temporary && (temporary || existing->retired)) return true;
  return util::AsciiLower(existing->pub_key) == util::AsciiLower(pubKey) && !existing->revoked;
}

// What one console request or stream is about.
struct Command {
  std::string command;
  std::vector<std::string> argv;
  std::int64_t timeout = 0;
};

}  // namespace

struct ControlPlane::Impl {
  ServeOptions options;
  std::unique_ptr<Store> store;
  Identity identity;
  std::unique_ptr<net::Server> http;
  std::string baseUrl;
  WebOptions web;  // set before serving, read-only after

  struct Agent {
    std::shared_ptr<net::AsyncWebSocket> ws;
    std::string name;       // as asked in the query
    std::string challenge;  // sent in the first frame
    bool authed = false;    // message callbacks only (one at a time)
    std::string version;
  };
  struct PendingExec {
    std::string machine;
    Agent* agent;  // identity only; never dereferenced
    Reply reply;
    std::int64_t auditId;
    std::chrono::steady_clock::time_point started, deadline;
  };
  struct Stream;  // a console stream
  struct Relay {
    std::shared_ptr<Stream> stream;
    Agent* agent;
  };
  struct Stream {
    std::shared_ptr<net::AsyncWebSocket> ws;
    std::string keyName, machine;
    bool started = false;              // hub lock
    std::int64_t waitingApproval = 0;  // hub lock; 0: none
    Command cmd;                       // hub lock
    std::string agentReqId;            // hub lock
    std::int64_t auditId = 0;
    std::chrono::steady_clock::time_point startedAt;
  };

  std::mutex mu;                                         // the hub: guards the maps below
  std::map<std::string, std::shared_ptr<Agent>> agents;  // authenticated, by machine name
  std::map<std::string, PendingExec> execs;              // by the exec frame's req_id
  std::map<std::string, Relay> relays;                   // by the exec_stream frame's req_id
  std::vector<std::shared_ptr<Stream>> awaiting;         // streams held for approval

  // Fleet policy cache, re-read when the stored text changes.
  std::mutex policyMu;  // guards policyText, fleet
  std::string policyText;
  policy::Policy fleet;

  std::mutex stopMu;  // guards stopping
  std::condition_variable stopCv;
  bool stopping = false;
  std::jthread poller;
  std::int64_t lastEvent = 0;  // poller only
  std::uint64_t ticks = 0;     // poller only

  // --- helpers -------------------------------------------------------------

  std::string fleetReason(const Command& c) {
    auto text = store->GetSetting(kSettingPolicy);
    std::lock_guard lock(policyMu);
    if (text && *text != policyText) {
      policyText = *text;
      fleet.Replace(policyText);
    }
    return fleet.Evaluate(c.command, c.argv);
  }

  bool e2eEnabled() {
    auto v = store->GetSetting(kSettingE2E);
    return !v || *v != "off";
  }

  std::shared_ptr<Agent> agentFor(const std::string& machine) {
    std::lock_guard lock(mu);
    auto it = agents.find(machine);
    return it == agents.end() ? nullptr : it->second;
  }

  // Bearer key with the scope, or the refusal to send.
  std::optional<ServerResponse> authorize(const ServerRequest& r, std::string_view scope,
                                          ApiKey* out) {
    const std::string* h = net::FindHeader(r.headers, "Authorization");
    if (h == nullptr || h->size() <= 7 || util::AsciiLower(h->substr(0, 7)) != "bearer ") {
      return jsonError(401, "missing API key: send Authorization: Bearer <key>");
    }
    auto key = store->FindApiKey(h->substr(7));
    if (!key) return jsonError(500, "store unavailable");
    if (!*key) return jsonError(401, "invalid API key");
    if (!(*key)->Has(scope)) {
      return jsonError(403, util::Sprintf("this API key lacks the %s scope", scope));
    }
    *out = **key;
    return std::nullopt;
  }

  std::string policyFrame() {
    auto text = store->GetSetting(kSettingPolicy);
    protocol::PolicyUpdate u{text ? *text : "", policy::Fingerprint(text ? *text : "")};
    return frame(protocol::kTypePolicy, "", protocol::Marshal(u));
  }

  std::string updateFrame(const PendingUpdate& u) {
    protocol::UpdateCommand c;
    c.Sha256 = u.sha256;
    c.Version = u.version;
    c.SigB64 = u.sig_b64;
    auto data = platform::ReadFile(u.path);
    if (data && data->size() <= kMaxInlineUpdate) {
      c.DataB64 = util::Base64Encode(*data);
    } else {
      c.URL = baseUrl + "/v1/updates/" + u.sha256;
    }
    return frame(protocol::kTypeUpdate, "", protocol::Marshal(c));
  }

  // --- enrollment ------------------------------------------------------------

  ServerResponse enrollmentAnswer(const std::string& machine) {
    json::Writer w;
    w.BeginObject();
    w.Text("ok", "true");
    w.Text("machine", machine);
    w.Text("server_key", identity.PublicHex());
    w.EndObject();
    return jsonAnswer(200, w.Take());
  }

  // Enrolls (or re-enrolls) a machine; a takeover drops the old connection.
  std::optional<ServerResponse> enroll(Machine m) {
    auto existing = store->GetMachine(m.name);
    if (!existing) return jsonError(500, "store unavailable");
    if (!mayTake(*existing, m.pub_key, m.temporary)) {
      return jsonError(409, util::Sprintf("machine name %q is taken", m.name));
    }
    m.created_at = NowRfc3339();
    if (auto st = store->PutMachine(m); !st) return jsonError(500, "store unavailable");
    if (*existing && util::AsciiLower((*existing)->pub_key) != util::AsciiLower(m.pub_key)) {
      if (auto old = agentFor(m.name)) {
        old->ws->Send(frame(protocol::kTypeDeleted, "", ""));
        old->ws->CloseWhenSent();
      }
    }
    util::Logf("vesk-server: enrolled %q%s", m.name, m.temporary ? " (temporary)" : "");
    return std::nullopt;
  }

  ServerResponse pairStart(const ServerRequest& r) {
    protocol::PairStartReq req;
    if (auto st = protocol::Unmarshal(r.body, &req); !st)
      return jsonError(400, st.error().message());
    if (!isHexKey(req.PubKey)) return jsonError(400, "pub_key must be 64 hexadecimal digits");
    if (!req.PubE2E.empty() && !isHexKey(req.PubE2E)) {
      return jsonError(400, "pub_e2e must be 64 hexadecimal digits");
    }
    const std::int64_t now = NowUnix();
    auto pending = store->CountPendingPairings(now);
    if (!pending) return jsonError(500, "store unavailable");
    if (*pending >= kMaxPendingPairings) return jsonError(503, "too many pairings in progress");
    Pairing p;
    p.token = randomHex(24);
    p.pair_id = randomHex(8);
    auto raw = crypto::RandomBytes(12);
    if (p.token.empty() || !raw) return jsonError(500, "random source failed");
    for (std::size_t i = 0; i < 12; ++i) {
      if (i == 4 || i == 8) p.code += '-';
      p.code += kCodeAlphabet[static_cast<unsigned char>((*raw)[i]) % 32];
    }
    p.pub_key = util::AsciiLower(req.PubKey);
    p.pub_e2e = util::AsciiLower(req.PubE2E);
    p.hostname = req.Hostname;
    p.os = req.OS;
    p.arch = req.Arch;
    p.agent_version = req.AgentVer;
    p.state = "pending";
    p.expires_at = now + kPairingSeconds;
    if (auto st = store->PutPairing(p); !st) return jsonError(500, "store unavailable");
    protocol::PairStartResponse ans{p.pair_id, p.token, p.code, Rfc3339(p.expires_at)};
    return jsonAnswer(200, protocol::Marshal(ans));
  }

  // The pairing, with an elapsed one marked expired.
  std::optional<Pairing> pairing(const std::string& token) {
    auto p = store->GetPairing(token);
    if (!p || !*p) return std::nullopt;
    Pairing out = **p;
    if ((out.state == "pending" || out.state == "approved") && NowUnix() >= out.expires_at) {
      out.state = "expired";
      (void)store->PutPairing(out);
    }
    return out;
  }

  ServerResponse pairStatus(const ServerRequest& r) {
    protocol::PairStatusReq req;
    if (auto st = protocol::Unmarshal(r.body, &req); !st)
      return jsonError(400, st.error().message());
    auto p = pairing(req.Token);
    if (!p) return jsonError(404, "unknown pairing");
    protocol::PairStatusResponse ans{p->state == "claimed" ? "approved" : p->state, p->machine};
    return jsonAnswer(200, protocol::Marshal(ans));
  }

  ServerResponse pairClaim(const ServerRequest& r) {
    protocol::PairClaimRequest req;
    if (auto st = protocol::Unmarshal(r.body, &req); !st)
      return jsonError(400, st.error().message());
    auto p = pairing(req.Token);
    if (!p) return jsonError(404, "unknown pairing");
    if (p->state == "expired") return jsonError(410, "pairing expired");
    if (p->state == "denied") return jsonError(403, "pairing denied");
    if (p->state == "claimed") return jsonError(409, "pairing already claimed");
    if (p->state != "approved") return jsonError(409, "pairing not approved yet");
    if (util::AsciiLower(req.PubKey) != p->pub_key)
      return jsonError(403, "pub_key does not match the pairing");
    if (!verifyV1(p->pub_key, "vesk-pair-claim|" + p->token, req.Auth)) {
      return jsonError(403, "claim signature does not verify");
    }
    Machine m;
    m.name = p->machine;
    m.pub_key = p->pub_key;
    m.pub_e2e = req.PubE2E.empty() ? p->pub_e2e : util::AsciiLower(req.PubE2E);
    m.hostname = p->hostname;
    m.os = p->os;
    m.arch = p->arch;
    m.agent_version = p->agent_version;
    m.temporary = req.Temporary;
    if (auto refusal = enroll(m)) return *refusal;
    p->state = "claimed";
    (void)store->PutPairing(*p);
    return enrollmentAnswer(m.name);
  }

  ServerResponse registerApiKey(const ServerRequest& r) {
    protocol::RegisterAPIKeyReq req;
    if (auto st = protocol::Unmarshal(r.body, &req); !st)
      return jsonError(400, st.error().message());
    auto key = store->FindApiKey(req.APIKey);
    if (!key) return jsonError(500, "store unavailable");
    if (!*key) return jsonError(401, "invalid API key");
    if (!(*key)->Has("enroll")) return jsonError(403, "this API key lacks the enroll scope");
    if (!validMachineName(req.Name)) {
      return jsonError(400, "name must be 1 to 64 letters, digits, '-', '_' or '.'");
    }
    if (!isHexKey(req.PubKey)) return jsonError(400, "pub_key must be 64 hexadecimal digits");
    if (!req.PubE2E.empty() && !isHexKey(req.PubE2E)) {
      return jsonError(400, "pub_e2e must be 64 hexadecimal digits");
    }
    Machine m;
    m.name = req.Name;
    m.pub_key = util::AsciiLower(req.PubKey);
    m.pub_e2e = util::AsciiLower(req.PubE2E);
    m.hostname = req.Hostname;
    m.os = req.OS;
    m.arch = req.Arch;
    m.agent_version = req.AgentVer;
    m.temporary = req.Temporary;
    if (auto refusal = enroll(m)) return *refusal;
    return enrollmentAnswer(m.name);
  }

  // The phone page: GET shows the form, POST approves or denies.
  ServerResponse pairPage(const ServerRequest& r) {
    const std::string token = r.Path().substr(std::string_view("/pair/").size());
    auto p = pairing(token);
    if (!p)
      return HtmlPage(404, "Unknown pairing", "<h1>Unknown pairing</h1><p>Check the link.</p>");
    auto done = [](std::string_view title, std::string_view text) {
      return HtmlPage(200, title,
                      "<h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(text) + "</p>");
    };
    if (p->state == "expired") {
      return done("Pairing expired", "Run the enrollment again on the machine.");
    }
    if (p->state == "denied") return done("Pairing denied", "The machine was not enrolled.");
    if (p->state != "pending") {
      return done("Machine approved",
                  "The machine " + p->machine + " is finishing its enrollment.");
    }
    PairForm form;
    form.token = p->token;
    form.hostname = p->hostname;
    form.os = p->os;
    form.arch = p->arch;
    form.agent_version = p->agent_version;
    form.expires = Rfc3339(p->expires_at);
    const auto query = ParseForm(r.Query());
    form.org = FormValue(query, "org");
    form.name = FormValue(query, "name");
    if (r.method == "GET" || r.method == "HEAD") {
      return HtmlPage(200, "Approve machine", PairFormBody(form));
    }
    if (r.method != "POST")
      return HtmlPage(405, "Method not allowed", "<h1>Method not allowed</h1>");
    const auto posted = ParseForm(r.body);
    form.org = FormValue(posted, "org");
    form.name = FormValue(posted, "name");
    std::string typed;
    for (char c : FormValue(posted, "code")) {
      if (c != '-' && c != ' ')
        typed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string expected;
    for (char c : p->code) {
      if (c != '-') expected += c;
    }
    if (!crypto::ConstantTimeEqual(typed, expected)) {
      ++p->wrong_attempts;
      if (p->wrong_attempts >= kPairingAttempts) {
        p->state = "expired";
        (void)store->PutPairing(*p);
        return done("Pairing expired",
                    "Too many wrong codes. Run the enrollment again on the machine.");
      }
      (void)store->PutPairing(*p);
      form.error = util::Sprintf("That is not the code the machine shows (%d attempts left).",
                                 kPairingAttempts - p->wrong_attempts);
      return HtmlPage(200, "Approve machine", PairFormBody(form));
    }
    if (FormValue(posted, "action") == "deny") {
      p->state = "denied";
      (void)store->PutPairing(*p);
      return done("Pairing denied", "The machine was not enrolled.");
    }
    const std::string org = util::AsciiLower(form.org), name = util::AsciiLower(form.name);
    const std::string machine = org + "-" + name;
    const bool simple = !org.empty() && !name.empty() && validMachineName(machine) &&
                        org.find_first_of("._-") == std::string::npos;
    if (!simple) {
      form.error =
          "Org and name may hold letters, digits and '-' (the org no "
          "'-'), 64 at most.";
      return HtmlPage(200, "Approve machine", PairFormBody(form));
    }
    auto existing = store->GetMachine(machine);
    if (!existing) return HtmlPage(500, "Error", "<h1>Store unavailable</h1>");
    if (*existing && !(*existing)->temporary &&
        util::AsciiLower((*existing)->pub_key) != p->pub_key) {
      form.error = "The name " + machine + " is taken; choose another.";
      return HtmlPage(200, "Approve machine", PairFormBody(form));
    }
    p->state = "approved";
    p->machine = machine;
    (void)store->PutPairing(*p);
    util::Logf("vesk-server: pairing approved for %q", machine);
    return done("Machine approved", "The machine " + machine + " is finishing its enrollment.");
  }

  // --- the agent WebSocket ---------------------------------------------------

  net::WebSocketEvents openAgent(const ServerRequest& r, std::shared_ptr<net::AsyncWebSocket> ws) {
    auto agent = std::make_shared<Agent>();
    agent->ws = ws;
    agent->name = FormValue(ParseForm(r.Query()), "name");
    agent->challenge = randomHex(32);
    auto m = store->GetMachine(agent->name);
    if (!m || !*m || agent->challenge.empty()) {
      ws->Send(frame(protocol::kTypeDeleted, "", ""));
      ws->CloseWhenSent();
      return {};
    }
    ws->Send(frame(protocol::kTypeHello, agent->challenge, ""));
    net::WebSocketEvents ev;
    ev.message = [this, agent](net::Message msg) { agentMessage(*agent, agent, std::move(msg)); };
    ev.quick = [this, agent](net::Message& msg) { return quickStreamOut(*agent, msg); };
    ev.closed = [this, agent](const util::Error&) { agentClosed(agent); };
    return ev;
  }

  void refuseHello(Agent& a, std::string_view reason) {
    protocol::HelloResponse res;
    res.Error = std::string(reason);
    res.ServerVer = kServerVersion;
    a.ws->Send(frame(protocol::kTypeHello, "", protocol::Marshal(res)));
    a.ws->CloseWhenSent();
  }

  void hello(Agent& a, const std::shared_ptr<Agent>& self, const Envelope& env) {
    protocol::HelloRequest req;
    if (env.Type != protocol::kTypeHello || !protocol::Unmarshal(env.Payload, &req).ok()) {
      refuseHello(a, "expected hello");
      return;
    }
    auto m = store->GetMachine(a.name);
    if (!m) {
      refuseHello(a, "store unavailable");
      return;
    }
    if (!*m) {
      a.ws->Send(frame(protocol::kTypeDeleted, "", ""));
      a.ws->CloseWhenSent();
      return;
    }
    const Machine& mach = **m;
    if (req.Name != a.name || util::AsciiLower(req.PubKey) != util::AsciiLower(mach.pub_key) ||
        !verifyV1(mach.pub_key, a.name + "|" + a.challenge, req.Auth)) {
      refuseHello(a, "authentication failed");
      return;
    }
    if (mach.revoked || mach.retired) {
      refuseHello(a, "revoked");
      return;
    }
    auto sig = identity.Sign("server|" + a.challenge);
    if (!sig) {
      refuseHello(a, "server signing failed");
      return;
    }
    protocol::HelloResponse res;
    res.OK = true;
    res.ServerVer = kServerVersion;
    res.ServerAuth = "v1 " + util::Base64Encode(*sig);
    a.authed = true;
    a.version = req.AgentVer;
    std::shared_ptr<Agent> previous;
    {
      // Listed before the agent can read its answer, so a console that
      // waits for the agent to report the connection finds it online; the
      // answer is queued under the lock, so no frame overtakes it.
      std::lock_guard lock(mu);
      auto& slot = agents[a.name];
      previous = slot;
      slot = self;
      a.ws->Send(frame(protocol::kTypeHello, "", protocol::Marshal(res)));
    }
    if (previous) previous->ws->Close();
    (void)store->Seen(a.name, req.AgentVer, req.Hostname, req.OS, req.Arch);
    if (auto text = store->GetSetting(kSettingPolicy); text && !text->empty()) {
      a.ws->Send(policyFrame());
    }
    if (auto u = store->GetUpdate(a.name); u && *u && (*u)->version != req.AgentVer) {
      a.ws->Send(updateFrame(**u));
    }
    util::Logf("vesk-server: agent %q connected from %s (%s)", a.name, a.ws->Remote(),
               req.AgentVer);
  }

  // Relays an authenticated agent's stream_out frame on the agent
  // connection's I/O strand, sparing it two passes between threads: the
  // relay only looks up the stream, queues the frame and maybe holds the
  // agent's reading. Any other frame goes to agentMessage.
  bool quickStreamOut(Agent& a, net::Message& msg) {
    constexpr std::string_view kStreamOut = R"({"type":"stream_out",)";
    if (!a.authed || msg.binary || !msg.data.starts_with(kStreamOut)) return false;
    // Read in place: the console's frame is built with the one copy of the
    // payload it needs.
    protocol::EnvelopeView env;
    if (!protocol::Unmarshal(msg.data, &env).ok() || env.Type != protocol::kTypeStreamOut ||
        env.Payload.empty()) {
      return false;
    }
    relayStream(a, env.ReqID, false, env.Payload,
                [&] { return relayFrame(env.Type, env.Payload); });
    return true;
  }

  void agentMessage(Agent& a, const std::shared_ptr<Agent>& self, net::Message msg) {
    const bool text = !msg.binary;
    Envelope env;
    if (!protocol::UnmarshalOwned(std::move(msg.data), &env).ok()) return;
    if (!a.authed) {
      hello(a, self, env);
      return;
    }
    if (env.Type == protocol::kTypeExecResult) {
      execResult(a, env);
    } else if (env.Type == protocol::kTypeStreamOut || env.Type == protocol::kTypeStreamEnd) {
      streamFrame(a, env, text);
    } else if (env.Type == protocol::kTypePolicyAck) {
      protocol::PolicyAck ack;
      if (protocol::Unmarshal(env.Payload, &ack).ok()) {
        (void)store->RecordAck(a.name, ack.Version, ack.Error);
        if (!ack.Error.empty()) {
          util::Logf("vesk-server: %q refused the fleet policy: %s", a.name, ack.Error);
        }
      }
    } else if (env.Type == protocol::kTypeRetire) {
      auto retired = store->Retire(a.name);
      if (retired && *retired) {
        util::Logf("vesk-server: temporary machine %q retired", a.name);
        a.ws->Close();
      }
    }
  }

  void execResult(Agent& a, const Envelope& env) {
    std::optional<PendingExec> p;
    {
      std::lock_guard lock(mu);
      auto it = execs.find(env.ReqID);
      if (it == execs.end() || it->second.agent != &a) return;
      p = std::move(it->second);
      execs.erase(it);
    }
    protocol::SealedExecResult sealed;
    std::optional<std::int64_t> code;
    if (protocol::Unmarshal(env.Payload, &sealed).ok()) code = sealed.ExitCode;
    (void)store->FinishAudit(p->auditId, code, elapsedMs(p->started));
    p->reply(jsonAnswer(200, env.Payload.empty() ? "{}" : env.Payload));
  }

  // validated: env came from a text message (see relayFrame).
  void streamFrame(Agent& a, Envelope& env, bool validated) {
    relayStream(a, env.ReqID, env.Type == protocol::kTypeStreamEnd, env.Payload, [&] {
      return validated ? relayFrame(env.Type, std::move(env.Payload))
                       : frame(env.Type, "", std::move(env.Payload));
    });
  }

  // Sends the frame made by makeFrame to the console of the agent's stream
  // reqId, if there is one; stream_end (end) also ends the relay and its
  // audit record, with the exit code from payload.
  template <class MakeFrame>
  void relayStream(Agent& a, const std::string& reqId, bool end, std::string_view payload,
                   MakeFrame makeFrame) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu);
      auto it = relays.find(reqId);
      if (it == relays.end() || it->second.agent != &a) return;
      s = it->second.stream;
      if (end) relays.erase(it);
    }
    if (end) {
      protocol::StreamEnd se;
      std::optional<std::int64_t> code;
      if (protocol::Unmarshal(payload, &se).ok()) code = se.ExitCode;
      (void)store->FinishAudit(s->auditId, code, elapsedMs(s->startedAt));
    }
    s->ws->Send(makeFrame());
    if (!end && s->ws->Queued() >= kRelayHigh) {
      a.ws->HoldReading();
      s->ws->WhenQueuedBelow(kRelayLow, [agentWs = a.ws] { agentWs->ResumeReading(); });
    }
  }

  void agentClosed(const std::shared_ptr<Agent>& a) {
    std::vector<PendingExec> failed;
    std::vector<std::shared_ptr<Stream>> cut;
    {
      std::lock_guard lock(mu);
      if (auto it = agents.find(a->name); it != agents.end() && it->second == a) agents.erase(it);
      for (auto it = execs.begin(); it != execs.end();) {
        if (it->second.agent == a.get()) {
          failed.push_back(std::move(it->second));
          it = execs.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = relays.begin(); it != relays.end();) {
        if (it->second.agent == a.get()) {
          cut.push_back(it->second.stream);
          it = relays.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : failed) {
      (void)store->FinishAudit(p.auditId, std::nullopt, elapsedMs(p.started));
      p.reply(jsonError(
          502, util::Sprintf("machine %s disconnected before the command finished \xE2\x80\x94 it "
                             "may have run",
                             p.machine)));
    }
    for (auto& s : cut) {
      (void)store->FinishAudit(s->auditId, std::nullopt, elapsedMs(s->startedAt));
      s->ws->Close();
    }
    if (a->authed) {
      (void)store->Touch(a->name);
      util::Logf("vesk-server: agent %q disconnected", a->name);
    }
  }

  // --- the console API -------------------------------------------------------

  ServerResponse machines(const ServerRequest& r) {
    ApiKey key;
    if (auto refusal = authorize(r, "console", &key)) return *refusal;
    auto list = store->Machines();
    if (!list) return jsonError(500, "store unavailable");
    const bool e2e = e2eEnabled();
    json::Writer w;
    w.BeginObject();
    w.Key("machines");
    w.BeginArray();
    for (const auto& m : *list) {
      w.BeginObject();
      w.Text("name", m.name);
      w.Text("hostname", m.hostname);
      w.Text("os", m.os);
      w.Text("arch", m.arch);
      w.Boolean("online", agentFor(m.name) != nullptr);
      w.Text("agent_version", m.agent_version);
      w.Text("created_at", m.created_at);
      w.Text("e2e", !e2e ? "off" : m.pub_e2e.empty() ? "nokey" : "on");
      w.Boolean("blocked", m.revoked || m.retired);
      w.Text("last_seen", m.last_seen);
      w.Boolean("temporary", m.temporary);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return jsonAnswer(200, w.Take());
  }

  ServerResponse e2ePub(const ServerRequest& r) {
    ApiKey key;
    if (auto refusal = authorize(r, "console", &key)) return *refusal;
    const std::string path = r.Path();
    const std::string prefix = "/v1/machines/", suffix = "/e2epub";
    if (path.size() <= prefix.size() + suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return jsonError(404, "not found");
    }
    auto parts = ParseForm(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
    const std::string name = parts.empty() ? "" : parts[0].first;
    auto m = store->GetMachine(name);
    if (!m) return jsonError(500, "store unavailable");
    if (!*m) return jsonError(404, util::Sprintf("unknown machine %q", name));
    const bool e2e = e2eEnabled();
    json::Writer w;
    w.BeginObject();
    w.Boolean("e2e_enabled", e2e);
    w.Text("e2e", e2e ? "on" : "off");
    w.Text("e2e_reason", e2e ? "" : "sealed commands are turned off on this control plane");
    w.Text("e2e_org", orgOf(name));
    w.Text("machine", name);
    w.Text("pub_e2e", (*m)->pub_e2e);
    w.Text("note", "");
    w.EndObject();
    return jsonAnswer(200, w.Take());
  }

  ServerResponse audit(const ServerRequest& r) {
    ApiKey key;
    if (auto refusal = authorize(r, "console", &key)) return *refusal;
    const auto q = ParseForm(r.Query());
    std::int64_t limit = 50;
    if (auto l = FormValue(q, "limit"); !l.empty()) {
      try {
        limit = std::stoll(l);
      } catch (const std::exception&) {
        return jsonError(400, "limit must be a whole number");
      }
    }
    if (limit <= 0) limit = 50;
    limit = std::min<std::int64_t>(limit, 1000);
    auto entries = store->Audit(FormValue(q, "machine"), limit);
    if (!entries) return jsonError(500, "store unavailable");
    json::Writer w;
    w.BeginObject();
    w.Key("entries");
    w.BeginArray();
    for (const auto& e : *entries) {
      w.BeginObject();
      w.Text("ts", e.ts);
      w.Text("machine", e.machine);
      w.Text("command", e.sealed ? "(sealed)" : e.command);
      w.Text("source", e.source);
      w.Key("exit_code");
      if (e.exit_code) {
        w.Int(*e.exit_code);
      } else {
        w.Null();
      }
      w.Integer("duration_ms", e.duration_ms);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return jsonAnswer(200, w.Take());
  }

  // Records the approval the command needs (or finds the one recorded) and
  // gives its id; 0 when the store failed.
  std::int64_t holdForApproval(const std::string& machine, const std::string& keyName,
                               const Command& c, const std::string& reason) {
    if (auto id = store->FindPending(machine, c.command, c.argv); id && *id) return **id;
    Approval a;
    a.machine = machine;
    a.key_name = keyName;
    a.command = c.command;
    a.argv = c.argv;
    a.timeout = c.timeout;
    a.reason = reason;
    auto id = store->AddApproval(a);
    if (!id) return 0;
    util::Logf("vesk-server: command for %q held for approval %d: %q", machine, *id,
               displayCommand(c.command, c.argv));
    return *id;
  }

  void exec(const ServerRequest& r, Reply reply) {
    if (r.method != "POST") return reply(jsonError(405, "use POST"));
    ApiKey key;
    if (auto refusal = authorize(r, "console", &key)) return reply(*refusal);
    std::string machine, sealed, e2ePub;
    Command c;
    if (auto st = json::Decode(r.body, {{"machine", &machine},
                                        {"command", &c.command},
                                        {"argv", &c.argv},
                                        {"timeout", &c.timeout},
                                        {"sealed", &sealed},
                                        {"e2e_pub", &e2ePub}});
        !st) {
      return reply(jsonError(400, st.error().message()));
    }
    if (machine.empty()) return reply(jsonError(400, "machine is required"));
    auto m = store->GetMachine(machine);
    if (!m) return reply(jsonError(500, "store unavailable"));
    if (!*m) return reply(jsonError(404, util::Sprintf("unknown machine %q", machine)));
    if ((*m)->revoked || (*m)->retired) {
      return reply(jsonError(410, util::Sprintf("machine %q is revoked", machine)));
    }
    AuditEntry entry;
    entry.key_name = key.name;
    entry.machine = machine;
    std::string payload;
    if (!sealed.empty()) {
      if (!e2eEnabled()) {
        return reply(jsonError(403, "sealed commands are turned off on this control plane"));
      }
      if (!isHexKey(e2ePub)) return reply(jsonError(400, "e2e_pub must be 64 hexadecimal digits"));
      protocol::SealedExecCommand sc{sealed, util::AsciiLower(e2ePub),
                                     c.timeout > 0 ? c.timeout : 0};
      payload = protocol::Marshal(sc);
      entry.sealed = true;
      entry.source = "sealed:" + key.name;
    } else {
      if (c.command.empty() && c.argv.empty()) {
        return reply(jsonError(400, "command or argv is required"));
      }
      protocol::ExecCommand ec{c.command, c.argv, c.timeout > 0 ? c.timeout : 0, false};
      if (const std::string reason = fleetReason(c); !reason.empty()) {
        auto taken = store->TakeApproved(machine, c.command, c.argv);
        if (!taken) return reply(jsonError(500, "store unavailable"));
        if (!*taken) {
          const std::int64_t id = holdForApproval(machine, key.name, c, reason);
          if (id == 0) return reply(jsonError(500, "store unavailable"));
          entry.command = displayCommand(c.command, c.argv);
          entry.source = "held:" + key.name;
          (void)store->AddAudit(entry);
          json::Writer w;
          w.BeginObject();
          w.Text("status", "pending_approval");
          w.Text("reason", util::Sprintf("%s (approval %d)", reason, id));
          w.Integer("approval_id", id);
          w.EndObject();
          return reply(jsonAnswer(202, w.Take()));
        }
        ec.FleetApproved = true;
      }
      payload = protocol::Marshal(ec);
      entry.command = displayCommand(c.command, c.argv);
      entry.source = (ec.FleetApproved ? "approved:" : "api:") + key.name;
    }
    auto agent = agentFor(machine);
    if (!agent) return reply(jsonError(503, util::Sprintf("machine %s is not connected", machine)));
    auto auditId = store->AddAudit(entry);
    if (!auditId) return reply(jsonError(500, "store unavailable"));
    const std::string reqId = randomHex(16);
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t limit = (c.timeout > 0 ? c.timeout : kDefaultTimeout) + kExecGraceSeconds;
    {
      std::lock_guard lock(mu);
      execs.emplace(reqId, PendingExec{machine, agent.get(), reply, *auditId, now,
                                       now + std::chrono::seconds(limit)});
    }
    if (!agent->ws->Send(frame(protocol::kTypeExec, reqId, std::move(payload)))) {
      failExec(reqId, 502, util::Sprintf("machine %s disconnected", machine));
    }
  }

  void failExec(const std::string& reqId, int status, const std::string& message) {
    std::optional<PendingExec> p;
    {
      std::lock_guard lock(mu);
      auto it = execs.find(reqId);
      if (it == execs.end()) return;
      p = std::move(it->second);
      execs.erase(it);
    }
    (void)store->FinishAudit(p->auditId, std::nullopt, elapsedMs(p->started));
    p->reply(jsonError(status, message));
  }

  // --- the console stream ----------------------------------------------------

  std::optional<ServerResponse> admitStream(const ServerRequest& r) {
    ApiKey key;
    if (auto refusal = authorize(r, "console", &key)) return refusal;
    const std::string machine = FormValue(ParseForm(r.Query()), "machine");
    auto m = store->GetMachine(machine);
    if (!m) return jsonError(500, "store unavailable");
    if (!*m) return jsonError(404, util::Sprintf("unknown machine %q", machine));
    return std::nullopt;
  }

  net::WebSocketEvents openStream(const ServerRequest& r, std::shared_ptr<net::AsyncWebSocket> ws) {
    auto s = std::make_shared<Stream>();
    s->ws = ws;
    ApiKey key;
    if (authorize(r, "console", &key)) {
      ws->Close();
      return {};
    }
    s->keyName = key.name;
    s->machine = FormValue(ParseForm(r.Query()), "machine");
    net::WebSocketEvents ev;
    ev.message = [this, s](net::Message msg) { streamMessage(s, std::move(msg)); };
    ev.closed = [this, s](const util::Error&) {
      std::lock_guard lock(mu);
      std::erase(awaiting, s);
      if (!s->agentReqId.empty()) relays.erase(s->agentReqId);
    };
    return ev;
  }

  void endStream(const std::shared_ptr<Stream>& s, std::int64_t code, const std::string& error) {
    s->ws->Send(
        frame(protocol::kTypeStreamEnd, "", protocol::Marshal(protocol::StreamEnd{code, error})));
  }

  void streamMessage(const std::shared_ptr<Stream>& s, net::Message msg) {
    Envelope env;
    if (!protocol::UnmarshalOwned(std::move(msg.data), &env).ok()) return;
    if (env.Type == protocol::kTypeStreamKill) {
      std::shared_ptr<Agent> agent;
      std::string reqId;
      {
        std::lock_guard lock(mu);
        if (auto it = relays.find(s->agentReqId); it != relays.end()) reqId = s->agentReqId;
      }
      if (!reqId.empty() && (agent = agentFor(s->machine))) {
        agent->ws->Send(frame(protocol::kTypeStreamKill, reqId, "{}"));
      }
      return;
    }
    if (env.Type != protocol::kTypeExecStream) return;
    protocol::StreamStart start;
    if (!protocol::Unmarshal(env.Payload, &start).ok() ||
        (start.Command.empty() && start.Argv.empty())) {
      endStream(s, 126, "bad stream payload");
      return;
    }
    {
      std::lock_guard lock(mu);
      if (s->started || s->waitingApproval != 0) return;  // one command per stream
      s->started = true;
      s->cmd = Command{start.Command, start.Argv, 0};
    }
    const std::string reason = fleetReason(s->cmd);
    if (reason.empty()) {
      runStream(s, false);
      return;
    }
    auto taken = store->TakeApproved(s->machine, s->cmd.command, s->cmd.argv);
    if (taken && *taken) {
      runStream(s, true);
      return;
    }
    const std::int64_t id = holdForApproval(s->machine, s->keyName, s->cmd, reason);
    if (id == 0) {
      endStream(s, 126, "the control plane could not record an approval");
      return;
    }
    AuditEntry entry;
    entry.key_name = s->keyName;
    entry.machine = s->machine;
    entry.command = displayCommand(s->cmd.command, s->cmd.argv);
    entry.source = "held:" + s->keyName;
    (void)store->AddAudit(entry);
    {
      std::lock_guard lock(mu);
      s->waitingApproval = id;
      awaiting.push_back(s);
    }
    protocol::StreamApprovalNeeded need{id, entry.command, reason, 0};
    s->ws->Send(frame(protocol::kTypeApprovalNeeded, "", protocol::Marshal(need)));
  }

  void runStream(const std::shared_ptr<Stream>& s, bool approved) {
    auto agent = agentFor(s->machine);
    if (!agent) {
      endStream(s, 126, util::Sprintf("machine %s is not connected", s->machine));
      return;
    }
    AuditEntry entry;
    entry.key_name = s->keyName;
    entry.machine = s->machine;
    entry.command = displayCommand(s->cmd.command, s->cmd.argv);
    entry.source = (approved ? "approved-stream:" : "stream:") + s->keyName;
    auto auditId = store->AddAudit(entry);
    s->auditId = auditId ? *auditId : 0;
    s->startedAt = std::chrono::steady_clock::now();
    const std::string reqId = randomHex(16);
    {
      std::lock_guard lock(mu);
      s->agentReqId = reqId;
      relays[reqId] = Relay{s, agent.get()};
    }
    protocol::StreamStart start{s->cmd.command, s->cmd.argv, approved};
    agent->ws->Send(frame(protocol::kTypeExecStream, reqId, protocol::Marshal(start)));
  }

  // --- changes from the admin verbs, deadlines -------------------------------

  void applyEvent(const Event& e) {
    if (e.kind == "revoke" || e.kind == "delete") {
      if (auto a = agentFor(e.machine)) {
        a->ws->Send(
            frame(e.kind == "revoke" ? protocol::kTypeRevoked : protocol::kTypeDeleted, "", ""));
        a->ws->CloseWhenSent();
      }
    } else if (e.kind == "policy") {
      const std::string f = policyFrame();
      std::vector<std::shared_ptr<Agent>> all;
      {
        std::lock_guard lock(mu);
        for (auto& [name, a] : agents) all.push_back(a);
      }
      for (auto& a : all) a->ws->Send(f);
    } else if (e.kind == "update") {
      auto u = store->GetUpdate(e.machine);
      auto a = agentFor(e.machine);
      if (a && u && *u) a->ws->Send(updateFrame(**u));
    }
  }

  void checkApprovals() {
    std::vector<std::shared_ptr<Stream>> waiting;
    {
      std::lock_guard lock(mu);
      waiting = awaiting;
    }
    for (auto& s : waiting) {
      auto a = store->GetApproval(s->waitingApproval);
      if (!a || !*a || (*a)->state == "pending") continue;
      {
        std::lock_guard lock(mu);
        std::erase(awaiting, s);
        s->waitingApproval = 0;
      }
      if ((*a)->state == "denied") {
        endStream(s, 126,
                  util::Sprintf("approval %d was denied by %s", (*a)->id, (*a)->decided_by));
        continue;
      }
      auto taken = store->TakeApproved(s->machine, s->cmd.command, s->cmd.argv);
      if (taken && *taken) {
        runStream(s, true);
      } else {
        endStream(s, 126, util::Sprintf("approval %d was used by another request", (*a)->id));
      }
    }
  }

  void expireExecs() {
    std::vector<std::string> late;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      for (auto& [id, p] : execs) {
        if (now >= p.deadline) late.push_back(id);
      }
    }
    for (auto& id : late) {
      failExec(id, 504, "the machine did not answer within the command's time limit");
    }
  }

  void poll(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto events = store->EventsAfter(lastEvent)) {
        for (const auto& e : *events) {
          lastEvent = e.id;
          applyEvent(e);
        }
      }
      checkApprovals();
      expireExecs();
      // Handshakes come in bursts (a restart brings every agent back at
      // once); what they freed goes back to the kernel now and then.
      if (++ticks % 40 == 0) platform::ReleaseFreeMemory();
      std::unique_lock lock(stopMu);
      stopCv.wait_for(lock, options.poll, [&] { return stopping; });
    }
  }
};

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlPlane::~ControlPlane() { Stop(); }

util::Result<std::unique_ptr<ControlPlane>> ControlPlane::Start(ServeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto store = Store::Open(options.data_dir);
  if (!store) return store.error();
  impl->store = std::move(*store);
  auto identity = Identity::LoadOrCreate(options.data_dir);
  if (!identity) return identity.error();
  impl->identity = std::move(*identity);
  auto last = impl->store->LastEventId();
  if (!last) return last.error();
  impl->lastEvent = *last;

  net::ServerOptions so;
  so.host = options.host;
  so.port = options.port;
  so.tls = options.tls;
  so.max_body = kMaxBody;
  impl->http = std::make_unique<net::Server>(so);
  Impl* p = impl.get();
  net::Server& s = *impl->http;
  auto post = [](auto fn) {
    return [fn](const ServerRequest& r) {
      if (r.method != "POST") return jsonError(405, "use POST");
      return fn(r);
    };
  };
  s.Handle("/v1/pair/start", post([p](const ServerRequest& r) { return p->pairStart(r); }));
  s.Handle("/v1/pair/status", post([p](const ServerRequest& r) { return p->pairStatus(r); }));
  s.Handle("/v1/pair/claim", post([p](const ServerRequest& r) { return p->pairClaim(r); }));
  s.Handle("/v1/register/apikey",
           post([p](const ServerRequest& r) { return p->registerApiKey(r); }));
  s.Handle("/pair/", [p](const ServerRequest& r) { return p->pairPage(r); });
  impl->web.secure_cookies = options.tls.Enabled();
  impl->web.online = [p](const std::string& machine) { return p->agentFor(machine) != nullptr; };
  auto web = [p](const ServerRequest& r) { return ServeWebPage(*p->store, p->web, r); };
  s.Handle(std::string(kWebPrefix), web);
  s.Handle("/ui", web);
  s.Handle("/v1/machines", [p](const ServerRequest& r) { return p->machines(r); });
  s.Handle("/v1/machines/", [p](const ServerRequest& r) { return p->e2ePub(r); });
  s.Handle("/v1/audit", [p](const ServerRequest& r) { return p->audit(r); });
  s.HandleAsync("/v1/exec", [p](const ServerRequest& r, Reply reply) { p->exec(r, reply); });
  s.Handle("/v1/updates/", [p](const ServerRequest& r) {
    const std::string sha = r.Path().substr(std::string_view("/v1/updates/").size());
    if (!isHexKey(sha)) return jsonError(404, "not found");
    auto data = platform::ReadFile(platform::JoinPath(
        platform::JoinPath(p->options.data_dir, "updates"), util::AsciiLower(sha)));
    if (!data) return jsonError(404, "not found");
    return ServerResponse{200, {{"Content-Type", "application/octet-stream"}}, std::move(*data)};
  });

  net::AsyncWebSocketHandler agentWs;
  agentWs.open = [p](const ServerRequest& r, std::shared_ptr<net::AsyncWebSocket> ws) {
    return p->openAgent(r, std::move(ws));
  };
  agentWs.read_limit = kAgentReadLimit;
  agentWs.idle_timeout = kAgentIdle;
  s.HandleWebSocket("/v1/agent/ws", agentWs);

  net::AsyncWebSocketHandler consoleWs;
  consoleWs.admit = [p](const ServerRequest& r) { return p->admitStream(r); };
  consoleWs.open = [p](const ServerRequest& r, std::shared_ptr<net::AsyncWebSocket> ws) {
    return p->openStream(r, std::move(ws));
  };
  consoleWs.read_limit = kConsoleReadLimit;
  s.HandleWebSocket("/v1/console/stream", consoleWs);

  if (auto st = s.Start(); !st) return st.error();
  impl->baseUrl = options.public_url.empty() ? s.BaseUrl() : options.public_url;
  while (!impl->baseUrl.empty() && impl->baseUrl.back() == '/') impl->baseUrl.pop_back();
  impl->poller = std::jthread([p](std::stop_token stop) { p->poll(stop); });
  util::Logf("vesk-server: serving on %s (server key %s)", s.BaseUrl(), impl->identity.PublicHex());
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

void ControlPlane::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->stopMu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  if (impl_->poller.joinable()) {
    impl_->poller.request_stop();
    impl_->poller.join();
  }
  impl_->http->Stop();
}

std::uint16_t ControlPlane::Port() const { return impl_->http->Port(); }

std::string ControlPlane::BaseUrl() const { return impl_->http->BaseUrl(); }

}  // namespace vesk::server
