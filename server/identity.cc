#include "identity.h"

#include "platform/fs.h"
#include "util/codec.h"
#include "util/format.h"

namespace vesk::server {

util::Result<Identity> Identity::LoadOrCreate(const std::string& dir) {
  if (auto st = platform::MakeDirs(dir); !st) return st.error();
  const std::string path = platform::JoinPath(dir, "server.key");
  std::string seedHex;
  auto text = platform::ReadFile(path);
  if (text) {
    seedHex = *text;
    while (!seedHex.empty() && (seedHex.back() == '\n' || seedHex.back() == '\r'))
      seedHex.pop_back();
    if (auto mode = platform::FileMode(path); mode && (*mode & 077) != 0) {
      (void)platform::Chmod(path, 0600);
    }
  } else if (util::Is(text.error(), platform::ErrNotExist)) {
    auto seed = crypto::RandomSecret(crypto::kEd25519SeedSize);
    if (!seed) return seed.error();
    seedHex = util::HexEncode(seed->view());
    if (auto st = platform::WriteFileAtomic(path, seedHex + "\n", 0600); !st) return st.error();
  } else {
    return text.error();
  }
  auto seed = util::HexDecode(seedHex);
  crypto::Wipe(seedHex.data(), seedHex.size());
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    if (seed) crypto::Wipe(seed->data(), seed->size());
    return util::Errorf("%s: not a 32-byte hex seed", path);
  }
  auto key = crypto::Ed25519KeyFromSeed(*seed);
  crypto::Wipe(seed->data(), seed->size());
  if (!key) return key.error();
  Identity id;
  id.public_hex_ = util::HexEncode(key->sub(32, 32));
  id.private_ = std::move(*key);
  return id;
}

util::Result<std::string> Identity::Sign(std::string_view message) const {
  return crypto::Ed25519Sign(private_.view(), message);
}

}  // namespace vesk::server
