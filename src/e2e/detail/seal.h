#pragma once
// Internal seams of sealing, exposed for tests: the key derivation, the
// version error, and Seal with the randomness supplied by the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "util/error.h"

namespace vesk::e2e::detail {

// HKDF-SHA-256(ikm = shared, no salt, info = "vesk-e2e-v2|" ‖ recipient
// public key), 32 bytes.
util::Result<crypto::SecretBytes> DeriveKey(std::string_view shared,
                                            std::string_view recipient_public);

// "e2e: unsupported sealed message version <v> (this build speaks 2) — update
// the other end".
util::Error VersionError(std::int64_t received);

// Fills n bytes at out; the secure random source in production.
using RandomSource = std::function<util::Status(void* out, std::size_t n)>;

// Seal drawing its ephemeral key and then its nonce from random.
util::Result<std::string> SealUsing(const RandomSource& random, std::string_view recipient_public,
                                    std::string_view plaintext);

// Seal with a given 32-byte ephemeral private key and 12-byte nonce.
util::Result<std::string> SealWith(std::string_view ephemeral_private, std::string_view nonce,
                                   std::string_view recipient_public, std::string_view plaintext);

}  // namespace vesk::e2e::detail
