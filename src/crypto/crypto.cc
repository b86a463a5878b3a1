#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/format.h"

namespace vesk::crypto {

const util::Error ErrAuthFailed =
    util::Error::Sentinel("chacha20-poly1305: message authentication failed");
const util::Error ErrAllZeroSecret =
    util::Error::Sentinel("x25519: all-zero shared secret (low-order public key)");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// "<what>: <OpenSSL's reason>", draining this thread's error queue so a later
// failure does not report a stale reason.
util::Error sslError(std::string_view what) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return util::Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return util::Error::New(util::Sprintf("%s: %s", what, buf));
}

util::Error sizeError(std::string_view what, std::size_t want, std::size_t got) {
  return util::Errorf("%s must be %d bytes, got %d", what, want, got);
}

bool allZero(const unsigned char* p, std::size_t n) {
  unsigned char acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

util::Result<Pkey> rawPrivate(int type, std::string_view key, std::string_view what) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), key.size()));
  if (!pkey) return sslError(what);
  return pkey;
}

util::Result<Pkey> rawPublic(int type, std::string_view key, std::string_view what) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), key.size()));
  if (!pkey) return sslError(what);
  return pkey;
}

// EVP update calls take int lengths; feed large inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

}  // namespace

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// --- SecretBytes ---------------------------------------------------------------

SecretBytes::SecretBytes(std::size_t n) : data_(n ? new std::uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::string_view b) : SecretBytes(b.size()) {
  if (size_) std::memcpy(data_, b.data(), size_);
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { reset(); }

void SecretBytes::reset() {
  Wipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- Random --------------------------------------------------------------------------

util::Status FillRandom(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const std::size_t step = std::min(n, kChunk);
    if (RAND_bytes(p, static_cast<int>(step)) != 1) return sslError("random source");
    p += step;
    n -= step;
  }
  return util::Ok();
}

util::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  auto st = FillRandom(out.data(), n);
  if (!st) return st.error();
  return out;
}

util::Result<SecretBytes> RandomSecret(std::size_t n) {
  SecretBytes out(n);
  auto st = FillRandom(out.data(), n);
  if (!st) return st.error();
  return out;
}

util::Result<std::uint64_t> RandomUniform(std::uint64_t n) {
  if (n == 0) return util::Error::New("random: empty range");
  // Values below 2^64 mod n would make the low residues likelier; redraw them.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    std::uint64_t r = 0;
    auto st = FillRandom(&r, sizeof r);
    if (!st) return st.error();
    if (r >= threshold) return r % n;
  }
}

// --- Ed25519 -------------------------------------------------------------------------

util::Result<SecretBytes> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize)
    return sizeError("ed25519 seed", kEd25519SeedSize, seed.size());
  auto pkey = rawPrivate(EVP_PKEY_ED25519, seed, "ed25519 key");
  if (!pkey) return pkey.error();
  SecretBytes out(kEd25519PrivateKeySize);
  std::memcpy(out.data(), seed.data(), kEd25519SeedSize);
  std::size_t len = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_public_key(pkey->get(), out.data() + kEd25519SeedSize, &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return sslError("ed25519 public key");
  }
  return out;
}

util::Result<SecretBytes> Ed25519GenerateKey() {
  auto seed = RandomSecret(kEd25519SeedSize);
  if (!seed) return seed.error();
  return Ed25519KeyFromSeed(seed->view());
}

util::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return sizeError("ed25519 private key", kEd25519PrivateKeySize, private_key.size());
  }
  auto pkey = rawPrivate(EVP_PKEY_ED25519, private_key.substr(0, kEd25519SeedSize), "ed25519 key");
  if (!pkey) return pkey.error();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey->get(),
                                    nullptr) != 1) {
    return sslError("ed25519 sign");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return sslError("ed25519 sign");
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  auto pkey = rawPublic(EVP_PKEY_ED25519, public_key, "ed25519 public key");
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey->get(),
                                    nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// --- X25519 --------------------------------------------------------------------------

util::Result<std::string> X25519Public(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) {
    return sizeError("x25519 private key", kX25519KeySize, private_key.size());
  }
  auto pkey = rawPrivate(EVP_PKEY_X25519, private_key, "x25519 key");
  if (!pkey) return pkey.error();
  std::string pub(kX25519KeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey->get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &len) != 1 ||
      len != kX25519KeySize) {
    return sslError("x25519 public key");
  }
  if (allZero(bytes(pub), pub.size())) return ErrAllZeroSecret;
  return pub;
}

namespace {

// The shared secret and, when own_public is given, the private key's public
// key read from the same key object.
util::Result<SecretBytes> x25519Derive(std::string_view private_key, std::string_view peer_public,
                                       std::string* own_public) {
  if (private_key.size() != kX25519KeySize) {
    return sizeError("x25519 private key", kX25519KeySize, private_key.size());
  }
  if (peer_public.size() != kX25519KeySize) {
    return sizeError("x25519 public key", kX25519KeySize, peer_public.size());
  }
  auto priv = rawPrivate(EVP_PKEY_X25519, private_key, "x25519 key");
  if (!priv) return priv.error();
  auto peer = rawPublic(EVP_PKEY_X25519, peer_public, "x25519 public key");
  if (!peer) return peer.error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer->get(), 0) != 1) {
    return sslError("x25519");
  }
  SecretBytes shared(kX25519KeySize);
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    // OpenSSL refuses an all-zero result itself; that is the only way a
    // derivation from two well-sized raw keys fails short of memory exhaustion.
    ERR_clear_error();
    return ErrAllZeroSecret;
  }
  if (len != kX25519KeySize) return util::Error::New("x25519: unexpected shared secret size");
  if (allZero(shared.data(), shared.size())) return ErrAllZeroSecret;
  if (own_public != nullptr) {
    own_public->assign(kX25519KeySize, '\0');
    len = own_public->size();
    if (EVP_PKEY_get_raw_public_key(
            priv->get(), reinterpret_cast<unsigned char*>(own_public->data()), &len) != 1 ||
        len != kX25519KeySize) {
      return sslError("x25519 public key");
    }
  }
  return shared;
}

}  // namespace

util::Result<SecretBytes> X25519(std::string_view private_key, std::string_view peer_public) {
  return x25519Derive(private_key, peer_public, nullptr);
}

util::Result<X25519Agreement> X25519Agree(std::string_view private_key,
                                          std::string_view peer_public) {
  std::string own_public;
  auto shared = x25519Derive(private_key, peer_public, &own_public);
  if (!shared) return shared.error();
  return X25519Agreement{std::move(*shared), std::move(own_public)};
}

// --- HKDF-SHA-256 ------------------------------------------------------------------------

util::Result<SecretBytes> HkdfSha256(std::string_view salt, std::string_view ikm,
                                     std::string_view info, std::size_t length) {
  if (length == 0 || length > 255 * kSha256Size) {
    return util::Errorf("hkdf: output length %d out of range", length);
  }
  // Fetching is a locked table lookup; do it once per process. The object is
  // kept for the life of the process on purpose.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return sslError("hkdf");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return sslError("hkdf");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                                  ikm.size());
  // Without a salt HKDF keys HMAC with HashLen zero bytes, as RFC 5869 says.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return sslError("hkdf");
  return out;
}

// --- ChaCha20-Poly1305 -------------------------------------------------------------------

namespace {

util::Status checkAeadSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAeadKeySize)
    return sizeError("chacha20-poly1305 key", kAeadKeySize, key.size());
  if (nonce.size() != kAeadNonceSize) {
    return sizeError("chacha20-poly1305 nonce", kAeadNonceSize, nonce.size());
  }
  return util::Ok();
}

// Runs the cipher over in (ciphertext or plaintext) into out, after the aad.
bool aeadUpdate(EVP_CIPHER_CTX* ctx, std::string_view aad, std::string_view in,
                unsigned char* out) {
  int len = 0;
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    const std::size_t step = std::min(kChunk, aad.size() - off);
    if (EVP_CipherUpdate(ctx, nullptr, &len, bytes(aad) + off, static_cast<int>(step)) != 1) {
      return false;
    }
  }
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    const std::size_t step = std::min(kChunk, in.size() - off);
    if (EVP_CipherUpdate(ctx, out + off, &len, bytes(in) + off, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(len) != step) {
      return false;
    }
  }
  return true;
}

}  // namespace

util::Status AeadSealAppend(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad, std::string* out) {
  auto st = checkAeadSizes(key, nonce);
  if (!st) return st;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key),
                                 bytes(nonce)) != 1) {
    return sslError("chacha20-poly1305");
  }
  const std::size_t start = out->size();
  out->resize(start + plaintext.size() + kAeadTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out->data()) + start;
  int len = 0;
  if (!aeadUpdate(ctx.get(), aad, plaintext, dst) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, dst + plaintext.size()) !=
          1) {
    out->resize(start);
    return sslError("chacha20-poly1305");
  }
  return util::Ok();
}

util::Result<std::string> AeadSeal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad) {
  std::string out;
  auto st = AeadSealAppend(key, nonce, plaintext, aad, &out);
  if (!st) return st.error();
  return out;
}

namespace {

// Decrypts ciphertext ‖ tag into out (which may be the same memory as the
// ciphertext, never shifted from it) after checking the sizes.
util::Status aeadDecrypt(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad, unsigned char* out) {
  auto st = checkAeadSizes(key, nonce);
  if (!st) return st;
  if (sealed.size() < kAeadTagSize) return ErrAuthFailed;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kAeadTagSize);
  unsigned char tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + ciphertext.size(), kAeadTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    return sslError("chacha20-poly1305");
  }
  if (!aeadUpdate(ctx.get(), aad, ciphertext, out)) return sslError("chacha20-poly1305");
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + ciphertext.size(), &len) != 1) {
    ERR_clear_error();
    return ErrAuthFailed;
  }
  return util::Ok();
}

}  // namespace

util::Result<std::string> AeadOpen(std::string_view key, std::string_view nonce,
                                   std::string_view sealed, std::string_view aad) {
  std::string out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 0, '\0');
  auto st = aeadDecrypt(key, nonce, sealed, aad, reinterpret_cast<unsigned char*>(out.data()));
  if (!st) {
    // Unauthenticated plaintext never leaves this function.
    Wipe(out.data(), out.size());
    return st.error();
  }
  return out;
}

util::Status AeadOpenInPlace(std::string_view key, std::string_view nonce, std::string* buf,
                             std::size_t prefix_len, std::string_view aad) {
  util::Status st = util::Error::New("chacha20-poly1305: sealed text shorter than its prefix");
  if (prefix_len <= buf->size()) {
    auto* p = reinterpret_cast<unsigned char*>(buf->data()) + prefix_len;
    st = aeadDecrypt(key, nonce, std::string_view(*buf).substr(prefix_len), aad, p);
  }
  if (!st) {
    Wipe(buf->data(), buf->size());
    buf->clear();
    return st;
  }
  buf->resize(buf->size() - kAeadTagSize);
  buf->erase(0, prefix_len);
  return util::Ok();
}

// --- SHA-256 ---------------------------------------------------------------------------

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    // Only allocation failure inside OpenSSL gets here; a wrong digest must
    // never be returned as if it were right.
    std::abort();
  }
  return out;
}

}  // namespace vesk::crypto
