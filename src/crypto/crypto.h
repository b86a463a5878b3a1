#pragma once
// The cryptographic primitives, all from OpenSSL 3: the secure random source,
// Ed25519 (RFC 8032), X25519 (RFC 7748), HKDF-SHA-256 (RFC 5869),
// ChaCha20-Poly1305 (RFC 8439) and SHA-256.
//
// Byte strings travel as std::string_view / std::string, as in util/codec.h.
// Private keys and derived keys come back as SecretBytes, which wipe
// themselves when they go out of scope. Every failure is an error value; the
// OpenSSL error text is kept in the message where OpenSSL gives one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;  // seed ‖ public key
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;

// Fails a ChaCha20-Poly1305 open whose tag does not match (wrong key, nonce,
// associated data, or altered ciphertext). Compare with util::Is.
extern const util::Error ErrAuthFailed;
// Fails an X25519 operation whose result is all zeros (a low-order point).
extern const util::Error ErrAllZeroSecret;

// Overwrites n bytes at p with zeros in a way the compiler cannot elide.
void Wipe(void* p, std::size_t n);

// Byte buffer for key material: its size is fixed at construction and its
// contents are wiped when it is destroyed or assigned over. Moving leaves the
// source empty; copying makes an independent buffer that wipes itself too.
class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  // A copy of bytes.
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes, valid while this object lives and is not modified.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Bytes [pos, pos + n) of the view.
  std::string_view sub(std::size_t pos, std::size_t n) const { return view().substr(pos, n); }

 private:
  void reset();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// --- Random source ----------------------------------------------------------

// Fills n bytes from the operating system's secure random source.
util::Status FillRandom(void* out, std::size_t n);
// n fresh random bytes.
util::Result<std::string> RandomBytes(std::size_t n);
// n fresh random bytes for key material.
util::Result<SecretBytes> RandomSecret(std::size_t n);
// A uniformly random integer in [0, n), without modulo bias (rejection
// sampling). Fails when n is 0 or the random source fails.
util::Result<std::uint64_t> RandomUniform(std::uint64_t n);

// --- Ed25519 (pure, no context, no pre-hash) ---------------------------------

// A fresh key in the 64-byte private form: 32-byte seed ‖ 32-byte public key.
util::Result<SecretBytes> Ed25519GenerateKey();
// The 64-byte private form for a 32-byte seed. Fails on any other seed size.
util::Result<SecretBytes> Ed25519KeyFromSeed(std::string_view seed);
// Signs message with a 64-byte private form. Only the seed (bytes 0-31) is
// used; the stored public half is not checked against it. Fails when the key
// is not 64 bytes. Gives the 64-byte signature.
util::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// True when signature is a valid 64-byte signature of message by the 32-byte
// public key. Any wrong size or malformed key is simply false.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// --- X25519 ------------------------------------------------------------------

// X25519(scalar, base point 9): the public key of a 32-byte private scalar
// (clamped in use, never in storage). Fails on a wrong size or an all-zero
// result (ErrAllZeroSecret).
util::Result<std::string> X25519Public(std::string_view private_key);
// X25519(private scalar, peer public key), both 32 bytes. Fails on a wrong
// size, and with ErrAllZeroSecret when the peer key is a low-order point.
util::Result<SecretBytes> X25519(std::string_view private_key, std::string_view peer_public);

// Both results of one X25519 private key at once: the shared secret with
// peer_public and the key's own public key (one scalar multiplication fewer
// than X25519Public plus X25519). Fails as X25519 does.
struct X25519Agreement {
  SecretBytes shared;
  std::string own_public;
};
util::Result<X25519Agreement> X25519Agree(std::string_view private_key,
                                          std::string_view peer_public);

// --- HKDF-SHA-256 --------------------------------------------------------------

// RFC 5869 extract-and-expand. An empty salt means 32 zero bytes. length is at
// most 255 * 32; anything longer or zero fails.
util::Result<SecretBytes> HkdfSha256(std::string_view salt, std::string_view ikm,
                                     std::string_view info, std::size_t length);

// --- ChaCha20-Poly1305 (RFC 8439) ------------------------------------------------

// Encrypts plaintext under a 32-byte key and 12-byte nonce; gives
// ciphertext ‖ 16-byte tag. Fails on wrong key or nonce sizes.
util::Result<std::string> AeadSeal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad);
// Like AeadSeal but appends ciphertext ‖ tag to *out (no intermediate copy).
// On failure *out is left as it was.
util::Status AeadSealAppend(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad, std::string* out);
// Decrypts ciphertext ‖ tag. Fails with ErrAuthFailed when the tag does not
// match or the input is shorter than a tag; no plaintext is released then.
util::Result<std::string> AeadOpen(std::string_view key, std::string_view nonce,
                                   std::string_view sealed, std::string_view aad);

// AeadOpen without a second buffer: *buf holds prefix ‖ ciphertext ‖ tag,
// where prefix is the first prefix_len bytes (for example a nonce the caller
// has already read). On success *buf holds just the plaintext; on failure it
// is wiped and emptied, and the error is as AeadOpen's.
util::Status AeadOpenInPlace(std::string_view key, std::string_view nonce, std::string* buf,
                             std::size_t prefix_len, std::string_view aad);

// --- SHA-256 -------------------------------------------------------------------

// The 32-byte digest of data.
std::string Sha256(std::string_view data);

}  // namespace vesk::crypto
