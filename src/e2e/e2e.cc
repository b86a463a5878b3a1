#include "e2e/e2e.h"

#include <cstdint>
#include <cstring>

#include "e2e/detail/seal.h"
#include "json/json.h"
#include "util/codec.h"
#include "util/format.h"

namespace vesk::e2e {

const util::Error ErrRecipientKeySize =
    util::Error::Sentinel("e2e: recipient key must be 32 bytes");
const util::Error ErrBadEphemeralKey = util::Error::Sentinel("e2e: bad ephemeral key");
const util::Error ErrBodyTooShort = util::Error::Sentinel("e2e: sealed body too short");

namespace {

// The label names the format version; it changes together with kVersion.
constexpr std::string_view kLabel = "vesk-e2e-v2|";

// Everything after the ephemeral key is chosen; the nonce is drawn from
// nonce_source only once the key agreement has succeeded.
util::Result<std::string> sealSteps(std::string_view eph_private,
                                    const detail::RandomSource& nonce_source,
                                    std::string_view recipient_public, std::string_view plaintext) {
  // One key object gives both the ephemeral public key and the shared secret.
  auto agreed = crypto::X25519Agree(eph_private, recipient_public);
  if (!agreed) return agreed.error();
  const std::string& eph_public = agreed->own_public;
  auto key = detail::DeriveKey(agreed->shared.view(), recipient_public);
  if (!key) return key.error();

  std::string body(kNonceSize, '\0');
  auto st = nonce_source(body.data(), kNonceSize);
  if (!st) return st.error();
  body.reserve(kNonceSize + plaintext.size() + kTagSize);
  st = crypto::AeadSealAppend(key->view(), std::string_view(body).substr(0, kNonceSize), plaintext,
                              eph_public, &body);
  if (!st) return st.error();

  // Base64 needs no JSON escaping, so the record is written directly.
  const std::string eph_b64 = util::Base64Encode(eph_public);
  const std::string body_b64 = util::Base64Encode(body);
  std::string out;
  out.reserve(32 + eph_b64.size() + body_b64.size());
  out += "{\"v\":";
  out += std::to_string(kVersion);
  out += ",\"eph\":\"";
  out += eph_b64;
  out += "\",\"body\":\"";
  out += body_b64;
  out += "\"}";
  return out;
}

}  // namespace

namespace detail {

util::Result<crypto::SecretBytes> DeriveKey(std::string_view shared,
                                            std::string_view recipient_public) {
  std::string info;
  info.reserve(kLabel.size() + recipient_public.size());
  info += kLabel;
  info += recipient_public;
  return crypto::HkdfSha256({}, shared, info, crypto::kAeadKeySize);
}

util::Error VersionError(std::int64_t received) {
  return util::Error::New(
      util::Sprintf("e2e: unsupported sealed message version %d (this build speaks %d) "
                    "\xE2\x80\x94 update the other end",
                    received, kVersion));
}

util::Result<std::string> SealUsing(const RandomSource& random, std::string_view recipient_public,
                                    std::string_view plaintext) {
  if (recipient_public.size() != kKeySize) return ErrRecipientKeySize;
  crypto::SecretBytes eph(kKeySize);
  auto st = random(eph.data(), eph.size());
  if (!st) return st.error();
  return sealSteps(eph.view(), random, recipient_public, plaintext);
}

util::Result<std::string> SealWith(std::string_view ephemeral_private, std::string_view nonce,
                                   std::string_view recipient_public, std::string_view plaintext) {
  if (recipient_public.size() != kKeySize) return ErrRecipientKeySize;
  if (nonce.size() != kNonceSize) {
    return util::Errorf("e2e: nonce must be %d bytes, got %d", kNonceSize, nonce.size());
  }
  const RandomSource fixed = [nonce](void* out, std::size_t n) -> util::Status {
    if (n != nonce.size()) return util::Error::New("e2e: unexpected nonce request");
    std::memcpy(out, nonce.data(), n);
    return util::Ok();
  };
  return sealSteps(ephemeral_private, fixed, recipient_public, plaintext);
}

}  // namespace detail

util::Result<KeyPair> GenerateKeyPair() {
  auto priv = crypto::RandomSecret(kKeySize);
  if (!priv) return priv.error();
  return KeyPairFrom(std::move(*priv));
}

util::Result<KeyPair> KeyPairFrom(crypto::SecretBytes priv) {
  auto pub = crypto::X25519Public(priv.view());
  if (!pub) return pub.error();
  return KeyPair{std::move(priv), std::move(*pub)};
}

std::string PublicKeyHex(const KeyPair& pair) { return util::HexEncode(pair.Public); }

util::Result<std::string> Seal(std::string_view recipient_public, std::string_view plaintext) {
  return detail::SealUsing(crypto::FillRandom, recipient_public, plaintext);
}

util::Result<std::string> Open(std::string_view private_key, std::string_view sealed) {
  std::int64_t v = 0;
  std::string eph_b64;
  // The body can be megabytes: read it in place from the sealed text unless
  // it holds escapes, which only the decoder's own text form resolves.
  std::string body_text;
  std::string_view body_b64;
  auto body_field = json::Custom([&](const json::Value& value, std::string_view name) {
    const std::string_view raw = value.raw();
    if (value.kind() == json::Value::Kind::kString && raw.find('\\') == std::string_view::npos) {
      body_b64 = raw.substr(1, raw.size() - 2);
      return util::Ok();
    }
    auto st = json::DecodeTarget(value, &body_text, name);
    body_b64 = body_text;
    return st;
  });
  auto st = json::Decode(sealed, {{"v", &v}, {"eph", &eph_b64}, {"body", body_field}});
  if (!st) return st.error();
  if (v != kVersion) return detail::VersionError(v);

  auto eph = util::Base64Decode(eph_b64);
  if (!eph || eph->size() != kKeySize) return ErrBadEphemeralKey;
  auto body = util::Base64Decode(body_b64);
  if (!body || body->size() < kMinBodySize) return ErrBodyTooShort;

  // The shared secret with the ephemeral key, and our own public key, which
  // the key derivation binds.
  auto agreed = crypto::X25519Agree(private_key, *eph);
  if (!agreed) return agreed.error();
  auto key = detail::DeriveKey(agreed->shared.view(), agreed->own_public);
  if (!key) return key.error();
  const std::string nonce = body->substr(0, kNonceSize);
  st = crypto::AeadOpenInPlace(key->view(), nonce, &*body, kNonceSize, *eph);
  if (!st) return st.error();
  return std::move(*body);
}

}  // namespace vesk::e2e
