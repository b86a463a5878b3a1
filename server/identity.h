#pragma once
// The control plane's Ed25519 identity: the key agents pin at enrollment and
// verify at every connection, and that signs updates.

#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "util/error.h"

namespace vesk::server {

class Identity {
 public:
  // Loads DIR/server.key (the 32-byte seed as 64 hex digits), creating it
  // with mode 0600 on first use; looser permissions are put back to 0600.
  static util::Result<Identity> LoadOrCreate(const std::string& dir);
  const std::string& PublicHex() const { return public_hex_; }
  // The 64-byte Ed25519 signature of message.
  util::Result<std::string> Sign(std::string_view message) const;

 private:
  crypto::SecretBytes private_;
  std::string public_hex_;
};

}  // namespace vesk::server
