#include "agent/enroll.h"

#include <qrcodegen.hpp>
#include <thread>

#include "agent/detail/enroll.h"
#include "agent/verbs.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/host.h"
#include "platform/stdio.h"
#include "protocol/endpoints.h"
#include "protocol/records.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/unicode.h"

namespace vesk::agent {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswer = 1u << 20;
constexpr std::size_t kMaxMachinePart = 48;
constexpr int kQuietZone = 4;

void trimDashes(std::string& s) {
  const std::size_t first = s.find_first_not_of('-');
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(s.find_last_not_of('-') + 1);
  s.erase(0, first);
}

void print(const EnrollHooks& hooks, std::string_view text) {
  if (hooks.out) {
    hooks.out(text);
  } else {
    platform::WriteOut(text);
  }
}

Clock::time_point now(const EnrollHooks& hooks) { return hooks.now ? hooks.now() : Clock::now(); }

void pause(const EnrollHooks& hooks, std::chrono::nanoseconds d) {
  if (hooks.sleep) {
    hooks.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void warnInsecureServer(const std::string& server, const EnrollHooks& hooks) {
  if (std::string warning = InsecureServerWarning(server); !warning.empty()) print(hooks, warning);
}

// The answer of pair/claim and register/apikey. `ok` is read only so that an
// answer of the wrong shape fails to decode.
util::Result<Config> enrollmentAnswer(const std::string& server, std::string_view body) {
  std::string ok;
  Config cfg;
  cfg.Server = server;
  if (auto st =
          json::Decode(body, {{"ok", &ok}, {"machine", &cfg.Name}, {"server_key", &cfg.ServerKey}});
      !st) {
    return st.error();
  }
  return cfg;
}

std::string banner(const std::string& server, const std::string& org, const std::string& host,
                   const std::string& qr, const std::string& url, const std::string& code) {
  const std::string rule(58, '=');
  std::string b;
  b += rule + "\n";
  b += "vesk agent enrollment\n";
  b += util::Sprintf("  server:   %s\n", server);
  b += util::Sprintf("  hostname: %s (%s/%s)  agent %s\n", host, platform::OSName(),
                     platform::ArchName(), kVersion);
  b += "\n";
  b += "  1. Scan this QR with your phone (or open the URL):\n";
  b += "\n";
  b += qr;
  b += "\n";
  b += util::Sprintf("     %s\n", url);
  b += "  2. On the phone page, TYPE this machine's challenge code\n";
  b += "     (the page never shows it \xE2\x80\x94 read it here):  \x1B[1m" + code + "\x1B[0m\n";
  b += "     Its dashes are optional; the 12 characters are what matter.\n";
  b += "  3. Approve. The page arrives with the org and a machine name\n";
  b += util::Sprintf("     already filled in (%s-<hostname>); edit either if it is wrong.\n", org);
  b += "\n";
  b += "Waiting for approval (this pairing expires in ~10 minutes; 5 wrong "
       "code attempts expire "
       "it)...\n";
  b += rule + "\n";
  return b;
}

// Polls until the pairing is approved (ok), denied, expired or the local
// deadline passes; the first poll goes out at once.
util::Status waitForApproval(const std::string& server, const std::string& token,
                             const EnrollHooks& hooks) {
  const Clock::time_point deadline = now(hooks) + hooks.poll_deadline;
  const std::string request = protocol::Marshal(protocol::PairStatusReq{token});
  for (;;) {
    if (now(hooks) > deadline) {
      return util::Error::New(
          "pairing expired before approval \xE2\x80\x94 "
          "run `vesk register` again");
    }
    protocol::PairStatusResponse status;
    auto st = PostJSON(
        server, protocol::kPathPairStatus, request,
        [&](std::string_view body) { return protocol::Unmarshal(body, &status); }, hooks);
    if (!st) return util::Errorf("pair status: %w", st.error());
    if (status.State == "approved") return util::Ok();
    if (status.State == "denied") {
      return util::Error::New("pairing denied on the phone \xE2\x80\x94 run `vesk register` again");
    }
    if (status.State == "expired") {
      return util::Error::New(
          "pairing expired (or too many wrong code "
          "attempts) \xE2\x80\x94 run `vesk register` "
          "again");
    }
    pause(hooks, hooks.poll_pause);
  }
}

}  // namespace

std::string InsecureServerWarning(std::string_view server) {
  if (server.substr(0, 7) != "http://") return "";
  return "\n*** WARNING: this control plane uses plain http \xE2\x80\x94 "
         "enrollment credentials "
         "and ALL commands will be unencrypted on the wire. Use an https:// "
         "control plane for "
         "anything real. ***\n";
}

std::string SuggestMachinePart(std::string_view host) {
  std::string lower = util::ToLower(util::TrimSpace(host));
  std::string_view s = lower;
  if (auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  // Every character outside a-z and 0-9 (a multi-byte one included) joins a
  // run that becomes one '-', so walking bytes gives the same result as
  // walking code points.
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  trimDashes(out);
  if (out.size() > kMaxMachinePart) {
    out.resize(kMaxMachinePart);
    trimDashes(out);
  }
  return out;
}

std::string PairPrefill(std::string_view org, std::string_view host) {
  std::vector<std::pair<std::string, std::string>> query;
  if (std::string o = util::ToLower(util::TrimSpace(org)); !o.empty()) query.emplace_back("org", o);
  if (std::string n = SuggestMachinePart(host); !n.empty()) query.emplace_back("name", n);
  return protocol::FormEncode(std::move(query));
}

util::Result<std::vector<std::vector<bool>>> QrModules(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    const std::string t(text);
    QrCode qr = QrCode::encodeSegments(QrSegment::makeSegments(t.c_str()), QrCode::Ecc::MEDIUM,
                                       QrCode::MIN_VERSION, QrCode::MAX_VERSION, /*mask=*/-1,
                                       /*boostEcl=*/false);
    const int size = qr.getSize() + 2 * kQuietZone;
    std::vector<std::vector<bool>> m(static_cast<std::size_t>(size),
                                     std::vector<bool>(static_cast<std::size_t>(size), false));
    for (int y = 0; y < qr.getSize(); ++y) {
      for (int x = 0; x < qr.getSize(); ++x) {
        m[static_cast<std::size_t>(y + kQuietZone)][static_cast<std::size_t>(x + kQuietZone)] =
            qr.getModule(x, y);
      }
    }
    return m;
  } catch (const qrcodegen::data_too_long& e) {
    return util::Error::New(e.what());
  }
}

std::string RenderQR(const std::vector<std::vector<bool>>& modules) {
  static constexpr const char* kFull = "\xE2\x96\x88";   // █
  static constexpr const char* kUpper = "\xE2\x96\x80";  // ▀
  static constexpr const char* kLower = "\xE2\x96\x84";  // ▄
  std::string out;
  for (std::size_t y = 0; y < modules.size(); y += 2) {
    const auto& top = modules[y];
    for (std::size_t x = 0; x < top.size(); ++x) {
      const bool top_dark = top[x];
      if (y + 1 == modules.size()) {
        out += top_dark ? " " : kUpper;
        continue;
      }
      const bool bottom_dark = modules[y + 1][x];
      if (!top_dark && !bottom_dark) {
        out += kFull;
      } else if (top_dark && bottom_dark) {
        out += ' ';
      } else if (!top_dark) {
        out += kUpper;
      } else {
        out += kLower;
      }
    }
    out += '\n';
  }
  return out;
}

util::Status PostJSON(const std::string& server, std::string_view path,
                      const std::string& request_json,
                      const std::function<util::Status(std::string_view)>& decode,
                      const EnrollHooks& hooks) {
  net::Request req;
  req.method = "POST";
  req.url = protocol::RequestURL(server, path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request_json;
  net::RequestOptions opts;
  opts.timeout = hooks.request_timeout;
  opts.max_body = kMaxAnswer;
  opts.truncate_body = true;
  opts.transport = hooks.transport;
  auto resp = net::Do(req, opts);
  if (!resp) return resp.error();
  if (resp->status < 300) return decode ? decode(resp->body) : util::Ok();
  std::string message;
  (void)json::Decode(resp->body, {{"error", &message}});
  if (!message.empty()) return util::Errorf("server: %s", message);
  return util::Errorf("server returned %d", resp->status);
}

util::Result<Config> RegisterQRCore(const std::string& server, const std::string& org,
                                    const Identity& id, const e2e::KeyPair& e2e, bool temporary,
                                    const EnrollHooks& hooks) {
  warnInsecureServer(server, hooks);
  const std::string host = Hostname();
  const protocol::PairStartReq start{.PubKey = id.PubHex,
                                     .PubE2E = e2e::PublicKeyHex(e2e),
                                     .Hostname = host,
                                     .OS = platform::OSName(),
                                     .Arch = platform::ArchName(),
                                     .AgentVer = kVersion};
  protocol::PairStartResponse pairing;
  if (auto st = PostJSON(
          server, protocol::kPathPairStart, protocol::Marshal(start),
          [&](std::string_view body) { return protocol::Unmarshal(body, &pairing); }, hooks);
      !st) {
    return util::Errorf("pair start: %w", st.error());
  }

  const std::string url = protocol::PairPageURL(server, pairing.Token, PairPrefill(org, host));
  auto modules = QrModules(url);
  if (!modules) return modules.error();
  print(hooks, banner(server, org, host, RenderQR(*modules), url, pairing.Code));

  if (auto st = waitForApproval(server, pairing.Token, hooks); !st) return st.error();

  auto sig = crypto::Ed25519Sign(id.Priv.view(), "vesk-pair-claim|" + pairing.Token);
  if (!sig) return sig.error();
  // The name is left to the control plane, which takes it from the approval.
  const protocol::PairClaimRequest claim{.PubKey = id.PubHex,
                                         .PubE2E = e2e::PublicKeyHex(e2e),
                                         .Token = pairing.Token,
                                         .Name = "",
                                         .Auth = "v1 " + util::Base64Encode(*sig),
                                         .Temporary = temporary};
  util::Result<Config> cfg = util::Error::New("no enrollment answer");
  if (auto st = PostJSON(
          server, protocol::kPathPairClaim, protocol::Marshal(claim),
          [&](std::string_view body) {
            cfg = enrollmentAnswer(server, body);
            return cfg ? util::Ok() : util::Status(cfg.error());
          },
          hooks);
      !st) {
    return util::Errorf("pair claim: %w", st.error());
  }
  print(hooks, util::Sprintf("Enrolled as machine %q (server key pinned).\n", cfg->Name));
  return cfg;
}

util::Result<Config> RegisterAPIKeyCore(const std::string& server, const std::string& api_key,
                                        const std::string& name, const std::string& /*org*/,
                                        const Identity& id, const e2e::KeyPair& e2e, bool temporary,
                                        const EnrollHooks& hooks) {
  warnInsecureServer(server, hooks);
  const protocol::RegisterAPIKeyReq req{.APIKey = api_key,
                                        .PubKey = id.PubHex,
                                        .PubE2E = e2e::PublicKeyHex(e2e),
                                        .Name = name,
                                        .Hostname = Hostname(),
                                        .OS = platform::OSName(),
                                        .Arch = platform::ArchName(),
                                        .AgentVer = kVersion,
                                        .Temporary = temporary};
  util::Result<Config> cfg = util::Error::New("no enrollment answer");
  if (auto st = PostJSON(
          server, protocol::kPathRegisterAPIKey, protocol::Marshal(req),
          [&](std::string_view body) {
            cfg = enrollmentAnswer(server, body);
            return cfg ? util::Ok() : util::Status(cfg.error());
          },
          hooks);
      !st) {
    return st.error();
  }
  print(hooks, util::Sprintf("Enrolled as machine %q via API key.\n", cfg->Name));
  return cfg;
}

}  // namespace detail

util::Result<Config> RegisterQR(const std::string& server, const std::string& org,
                                const std::string& dir) {
  auto id = LoadOrCreate(dir);
  if (!id) return id.error();
  auto e2e = LoadOrCreateE2EKey(dir);
  if (!e2e) return e2e.error();
  auto cfg = detail::RegisterQRCore(server, org, *id, *e2e, false);
  if (!cfg) return cfg.error();
  if (auto st = SaveConfig(dir, *cfg); !st) return st.error();
  platform::WriteOut(
      "Run the agent with:  vesk run   (or make it permanent "
      "with: vesk install)\n");
  return cfg;
}

util::Result<Config> RegisterAPIKey(const std::string& server, const std::string& api_key,
                                    const std::string& name, const std::string& org,
                                    const std::string& dir) {
  auto id = LoadOrCreate(dir);
  if (!id) return id.error();
  auto e2e = LoadOrCreateE2EKey(dir);
  if (!e2e) return e2e.error();
  auto cfg = detail::RegisterAPIKeyCore(server, api_key, name, org, *id, *e2e, false);
  if (!cfg) return cfg.error();
  if (auto st = SaveConfig(dir, *cfg); !st) return st.error();
  return cfg;
}

}  // namespace vesk::agent
