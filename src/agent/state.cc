#include "agent/state.h"

#include "json/json.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "util/codec.h"
#include "util/format.h"

namespace vesk::agent {
namespace {

constexpr std::uint32_t kFileMode = 0600;

// Key files are never followed through a symbolic link: neither read, nor
// created at a link's target, nor their target's mode changed.
void tightenMode(const std::string& path) {
  auto mode = platform::RegularFileMode(path);
  if (mode && *mode != kFileMode) (void)platform::ChmodRegularFile(path, kFileMode);
}

// Nothing at all is at path (a dangling link counts as something).
bool absent(const std::string& path) {
  auto mode = platform::RegularFileMode(path);
  return !mode && util::Is(mode.error(), platform::ErrNotExist);
}

// Publishes a new key file, complete or not at all, unless another process
// got there first (ErrExist): then its key is the one to load, so that two
// processes starting together end with one identity.
util::Status publishKeyFile(const std::string& dir, const std::string& path, std::string_view key) {
  if (auto st = platform::MakeDirs(dir); !st) return st;
  // The hex text is as secret as the key, so it is wiped too.
  crypto::SecretBytes hex(util::HexEncode(key));
  return platform::PublishNewFile(path, hex.view(), kFileMode);
}

// Reads a key file and decodes it as hex of exactly `size` bytes.
util::Result<crypto::SecretBytes> readKeyFile(const std::string& path, std::size_t size,
                                              const char* corrupt_what) {
  auto content = platform::ReadStateFile(path, platform::Symlinks::kRefuse);
  if (!content) return content.error();
  crypto::SecretBytes text(*content);
  crypto::Wipe(content->data(), content->size());
  tightenMode(path);
  auto raw = util::HexDecode(text.view());
  if (!raw || raw->size() != size) {
    if (raw) crypto::Wipe(raw->data(), raw->size());
    return util::Errorf("corrupt %s at %s \xE2\x80\x94 delete it and re-enroll", corrupt_what,
                        path);
  }
  crypto::SecretBytes key(*raw);
  crypto::Wipe(raw->data(), raw->size());
  return key;
}

Identity identityFrom(crypto::SecretBytes priv) {
  Identity id;
  id.PubHex = util::HexEncode(priv.sub(32, 32));
  id.Priv = std::move(priv);
  return id;
}

}  // namespace

util::Result<Config> LoadConfig(const std::string& dir) {
  auto content =
      platform::ReadStateFile(platform::JoinPath(dir, "config.json"), platform::Symlinks::kFollow);
  if (!content) {
    return util::Errorf("not enrolled yet: run `vesk register` first (config.json missing in %s)",
                        dir);
  }
  Config cfg;
  if (auto st = json::Decode(
          *content, {{"server", &cfg.Server}, {"name", &cfg.Name}, {"server_key", &cfg.ServerKey}});
      !st) {
    return st.error();
  }
  if (cfg.Server.empty() || cfg.Name.empty()) {
    return util::Error::New("corrupt config.json \xE2\x80\x94 delete it and re-enroll");
  }
  return cfg;
}

util::Status SaveConfig(const std::string& dir, const Config& cfg) {
  if (auto st = platform::MakeDirs(dir); !st) return st;
  json::Writer w(json::Style::kIndented);
  w.BeginObject();
  w.Text("server", cfg.Server);
  w.Text("name", cfg.Name);
  w.TextOmitEmpty("server_key", cfg.ServerKey);
  w.EndObject();
  // Replaced whole, so a full disk or a crash leaves the old file, never a
  // cut one that would lose the enrollment.
  return platform::WriteFileAtomic(platform::JoinPath(dir, "config.json"), w.Take(), kFileMode);
}

bool IsEnrolled(const std::string& dir) {
  auto cfg = LoadConfig(dir);
  return cfg && !cfg->Name.empty() && !cfg->Server.empty();
}

util::Result<Identity> LoadOrCreate(const std::string& dir) {
  const std::string path = platform::JoinPath(dir, "agent.key");
  if (absent(path)) {
    if (auto st = platform::MakeDirs(dir); !st) return st.error();
    auto priv = crypto::Ed25519GenerateKey();
    if (!priv) return priv.error();
    if (auto st = publishKeyFile(dir, path, priv->view());
        !st && !util::Is(st.error(), platform::ErrExist)) {
      return st.error();
    }
  }
  auto priv = readKeyFile(path, crypto::kEd25519PrivateKeySize, "agent key");
  if (!priv) return priv.error();
  return identityFrom(std::move(*priv));
}

util::Result<Identity> NewIdentity() {
  auto priv = crypto::Ed25519GenerateKey();
  if (!priv) return priv.error();
  return identityFrom(std::move(*priv));
}

util::Result<e2e::KeyPair> LoadOrCreateE2EKey(const std::string& dir) {
  const std::string path = platform::JoinPath(dir, "e2e.key");
  if (absent(path)) {
    auto pair = e2e::GenerateKeyPair();
    if (!pair) return pair.error();
    auto st = publishKeyFile(dir, path, pair->Private.view());
    if (st) return pair;
    if (!util::Is(st.error(), platform::ErrExist)) return st.error();
  }
  auto priv = readKeyFile(path, crypto::kX25519KeySize, "e2e key");
  if (!priv) return priv.error();
  return e2e::KeyPairFrom(std::move(*priv));
}

std::string Hostname() {
  std::string h = platform::RawHostname();
  return h.empty() ? "unknown" : h;
}

}  // namespace vesk::agent
