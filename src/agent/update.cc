#include "agent/update.h"

#include "agent/connection.h"
#include "agent/detail/update.h"
#include "crypto/crypto.h"
#include "net/http.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/spawn.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"

namespace vesk::agent {
namespace detail {

std::optional<std::string> ParsePubKey(std::string_view hex) {
  auto key = util::HexDecode(hex);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return std::nullopt;
  return key;
}

util::Result<std::string> FetchUpdate(const std::string& url,
                                      const net::TransportOptions& transport,
                                      std::size_t max_size) {
  net::RequestOptions opts;
  opts.timeout = std::chrono::seconds(120);
  opts.max_body = max_size;
  opts.truncate_body = true;
  opts.follow_redirects = true;
  opts.max_redirects = 10;
  opts.transport = transport;
  auto resp = net::Do(net::Request{"GET", url, {}, std::nullopt}, opts);
  if (!resp) return resp.error();
  if (resp->status != 200) return util::Errorf("update fetch: %d", resp->status);
  return std::move(resp->body);
}

util::Status SwapExecutable(const std::string& exe, std::string_view data) {
  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  // Complete and on disk under ".new" before anything is renamed, so a crash
  // at any step leaves a runnable executable at exe or under ".old".
  if (auto st = platform::WriteFileAtomic(fresh, data, 0755); !st) return st;
  auto first = platform::Rename(fresh, exe);
  if (first) return util::Ok();
  (void)platform::Remove(old);
  if (auto st = platform::Rename(exe, old); !st) {
    return util::Errorf("replacing binary %s: %v (initial rename: %v)", exe, st.error(),
                        first.error());
  }
  return platform::Rename(fresh, exe);
}

util::Status HandleUpdate(const Config& cfg, const protocol::Envelope& frame,
                          const UpdateHooks& hooks) {
  protocol::UpdateCommand cmd;
  if (auto st = protocol::Unmarshal(frame.Payload, &cmd); !st) return st;

  if (cfg.ServerKey.empty()) {
    return util::Error::New("no pinned server key in config \xE2\x80\x94 refusing update");
  }
  auto key = ParsePubKey(cfg.ServerKey);
  if (!key) {
    return util::Error::New(
        "corrupt server_key in config (not a 32-byte hex key) \xE2\x80\x94 refusing update");
  }
  // A signature that does not decode simply fails to verify.
  const std::string sig = util::Base64Decode(cmd.SigB64).value_or("");
  if (!crypto::Ed25519Verify(*key, cmd.Version + "|" + cmd.Sha256, sig)) {
    return util::Error::New("update signature verification failed \xE2\x80\x94 refusing");
  }

  std::string data;
  if (!cmd.DataB64.empty()) {
    auto decoded = util::Base64Decode(cmd.DataB64);
    if (!decoded) return util::Error::New("update data_b64 is not valid base64");
    data = std::move(*decoded);
  } else if (cmd.URL.empty()) {
    return util::Error::New("update has neither url nor data");
  } else {
    const bool https = util::StartsWith(cmd.URL, "https://");
    const bool plain_allowed =
        util::StartsWith(cfg.Server, "http://") && util::StartsWith(cmd.URL, "http://");
    if (!https && !plain_allowed) return util::Error::New("update URL must be https");
    auto fetched = FetchUpdate(cmd.URL, hooks.transport, hooks.max_size);
    if (!fetched) return fetched.error();
    data = std::move(*fetched);
  }

  if (data.empty() || data.size() > hooks.max_size) {
    return util::Error::New("update payload missing or too large");
  }
  if (!util::EqualFoldAscii(util::HexEncode(crypto::Sha256(data)), cmd.Sha256)) {
    return util::Error::New("update checksum mismatch \xE2\x80\x94 refusing");
  }

  std::string exe = hooks.executable.empty() ? platform::ExecutablePath() : hooks.executable;
  if (exe.empty()) return util::Error::New("cannot find the path of the running executable");
  if (auto st = SwapExecutable(exe, data); !st) return st;
  util::Logf("agent: updated to %s \xE2\x80\x94 restarting", cmd.Version);
  auto started = hooks.restart ? hooks.restart(exe) : platform::StartDetached(exe, {"run"});
  if (!started) return started;
  return ErrShutdown;
}

}  // namespace detail

util::Status HandleUpdate(const Config& cfg, const protocol::Envelope& frame) {
  return detail::HandleUpdate(cfg, frame, {});
}

}  // namespace vesk::agent
