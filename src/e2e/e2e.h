#pragma once
// Sealed messages: one message sealed for one X25519 recipient so that only
// the holder of the recipient's private key can read it and any change in
// transit is detected. Ephemeral-static X25519, HKDF-SHA-256 under the label
// "vesk-e2e-v2|", ChaCha20-Poly1305 with a random nonce. No sender
// authentication.
//
// The sealed form is the JSON text {"v":2,"eph":"<b64>","body":"<b64>"}
// (no white space; body = nonce ‖ ciphertext ‖ tag). Records that carry it
// wrap that text in base64 once more; that layer is the caller's.

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "util/error.h"

namespace vesk::e2e {

inline constexpr int kVersion = 2;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinBodySize = kNonceSize + kTagSize;

// The errors of this layer; each message is its whole text.
extern const util::Error ErrRecipientKeySize;  // "e2e: recipient key must be 32 bytes"
extern const util::Error ErrBadEphemeralKey;   // "e2e: bad ephemeral key"
extern const util::Error ErrBodyTooShort;      // "e2e: sealed body too short"

// One X25519 key pair. Private is the scalar exactly as drawn (clamped only
// when used); Public = X25519(Private, base point 9). Both 32 bytes.
struct KeyPair {
  crypto::SecretBytes Private;
  std::string Public;
};

// A fresh pair from the secure random source. A failure of the random source
// or of X25519 is returned and no pair is produced.
util::Result<KeyPair> GenerateKeyPair();

// The pair of a stored 32-byte private scalar; fails only when X25519
// rejects it.
util::Result<KeyPair> KeyPairFrom(crypto::SecretBytes priv);

// Public as 64 lowercase hexadecimal digits.
std::string PublicKeyHex(const KeyPair& pair);

// Seals plaintext (any bytes, empty included) to a 32-byte X25519 public key
// and gives the sealed JSON text. A recipient key of another size fails with
// "e2e: recipient key must be 32 bytes" before any randomness is drawn;
// errors of the random source, X25519 (ErrAllZeroSecret for a low-order key)
// and the AEAD are returned unchanged.
util::Result<std::string> Seal(std::string_view recipient_public, std::string_view plaintext);

// Opens a sealed JSON text with a 32-byte private key. Fails, in this order:
// the JSON decoder's message unchanged; the version error for any v but 2
// (a missing v reads as 0); "e2e: bad ephemeral key"; "e2e: sealed body too
// short"; X25519's error (all-zero secret); crypto::ErrAuthFailed.
util::Result<std::string> Open(std::string_view private_key, std::string_view sealed);

}  // namespace vesk::e2e
