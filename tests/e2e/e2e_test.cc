#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "e2e/detail/seal.h"
#include "json/json.h"
#include "util/codec.h"

namespace vesk::e2e {
namespace {

std::string H(std::string_view hex) { return util::HexDecode(hex).value_or("?"); }
std::string B64(std::string_view bytes) { return util::Base64Encode(bytes); }

std::string Range(int first, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(first + i);
  return s;
}

// A fixed recipient, ephemeral key and nonce, and the sealed text that the
// construction gives for them, computed independently with another toolkit.
const std::string kRecipientPrivate = Range(1, 32);
const std::string kRecipientPublic =
    H("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
const std::string kEphemeralPrivate = Range(0x40, 32);
const std::string kNonce = Range(0xa0, 12);
const std::string kCommand = R"({"argv":["dir"],"command":"dir","timeout":30})";
const std::string kKnownSealed =
    R"({"v":2,"eph":"eaYx7t4b+cmPEgMs3q3Q56B5OY/HhriMyEbsia+FpRo=",)"
    R"("body":"oKGio6SlpqeoqaqrfkJi6Ihs5jVLS9ePS1Fk786D+f5tdbC4IW6Cc8Qay9/m8wwjIWKV3/xZvPPv7R3t1XX7EMPl+QldXoup0A=="})";

std::string Sealed(std::string_view v, std::string_view eph, std::string_view body) {
  return std::string(R"({"v":)") + std::string(v) + R"(,"eph":")" + std::string(eph) +
         R"(","body":")" + std::string(body) + R"("})";
}

struct Parsed {
  std::string eph, body;
};
Parsed Parse(std::string_view sealed) {
  std::int64_t v = 0;
  Parsed p;
  std::string eph, body;
  EXPECT_TRUE(json::Decode(sealed, {{"v", &v}, {"eph", &eph}, {"body", &body}}));
  EXPECT_EQ(v, 2);
  p.eph = util::Base64Decode(eph).value_or("");
  p.body = util::Base64Decode(body).value_or("");
  return p;
}

TEST(SealedFormat, MatchesTheKnownAnswerBothWays) {
  auto pub = crypto::X25519Public(kRecipientPrivate);
  ASSERT_TRUE(pub);
  ASSERT_EQ(*pub, kRecipientPublic);

  auto sealed = detail::SealWith(kEphemeralPrivate, kNonce, kRecipientPublic, kCommand);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(*sealed, kKnownSealed);

  auto opened = Open(kRecipientPrivate, kKnownSealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, kCommand);
}

// The construction spelled out on the primitives, independent of Seal/Open.
TEST(SealedFormat, StepByStepConstructionInteroperates) {
  const std::string eph_priv = Range(0x11, 32);
  const std::string nonce = Range(0x70, 12);
  const std::string plaintext("result\0with\xffnul", 15);

  auto eph_pub = crypto::X25519Public(eph_priv);
  auto shared = crypto::X25519(eph_priv, kRecipientPublic);
  ASSERT_TRUE(eph_pub);
  ASSERT_TRUE(shared);
  auto key = crypto::HkdfSha256("", shared->view(), "vesk-e2e-v2|" + kRecipientPublic, 32);
  ASSERT_TRUE(key);
  auto ct = crypto::AeadSeal(key->view(), nonce, plaintext, *eph_pub);
  ASSERT_TRUE(ct);
  const std::string by_hand = Sealed("2", B64(*eph_pub), B64(nonce + *ct));

  auto opened = Open(kRecipientPrivate, by_hand);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);

  auto sealed = detail::SealWith(eph_priv, nonce, kRecipientPublic, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, by_hand);

  // And the reverse: what Seal writes opens by hand.
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto fresh = Seal(pair->Public, "ping");
  ASSERT_TRUE(fresh);
  Parsed p = Parse(*fresh);
  auto s2 = crypto::X25519(pair->Private.view(), p.eph);
  ASSERT_TRUE(s2);
  auto k2 = crypto::HkdfSha256("", s2->view(), "vesk-e2e-v2|" + pair->Public, 32);
  ASSERT_TRUE(k2);
  auto pt2 = crypto::AeadOpen(k2->view(), p.body.substr(0, 12), p.body.substr(12), p.eph);
  ASSERT_TRUE(pt2) << pt2.error().message();
  EXPECT_EQ(*pt2, "ping");
}

TEST(Seal, RoundTripsAnyPlaintextInTheFixedShape) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  const struct {
    const char* name;
    std::string plaintext;
  } kCases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"binary", std::string("\0\x01\xfe\xff\"\\", 6)},
      {"large", std::string(200000, 'q')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sealed = Seal(pair->Public, c.plaintext);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // {"v":2,"eph":"<44>","body":"<b64>"} with nothing else.
    ASSERT_EQ(sealed->rfind(R"({"v":2,"eph":")", 0), 0u);
    EXPECT_EQ(sealed->substr(14 + 44, 10), R"(","body":")");
    EXPECT_EQ(sealed->substr(sealed->size() - 2), "\"}");
    EXPECT_EQ(sealed->find_first_of(" \n\t"), std::string::npos);
    Parsed p = Parse(*sealed);
    EXPECT_EQ(p.eph.size(), 32u);
    EXPECT_EQ(p.body.size(), 28 + c.plaintext.size());
    if (c.plaintext.empty()) {
      EXPECT_EQ(sealed->size() - (14 + 44 + 10 + 2), 40u);
    }

    auto opened = Open(pair->Private.view(), *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(Seal, EachCallDrawsFreshEphemeralAndNonce) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto a = Seal(pair->Public, "same");
  auto b = Seal(pair->Public, "same");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  Parsed pa = Parse(*a), pb = Parse(*b);
  EXPECT_NE(pa.eph, pb.eph);
  EXPECT_NE(pa.body, pb.body);
  EXPECT_NE(pa.body.substr(0, 12), pb.body.substr(0, 12));
}

struct CountingSource {
  int calls = 0;
  detail::RandomSource fn() {
    return [this](void* out, std::size_t n) {
      ++calls;
      return crypto::FillRandom(out, n);
    };
  }
};

TEST(Seal, RefusesBadRecipientKeysBeforeDrawingRandomness) {
  for (std::size_t n : {0, 31, 33}) {
    SCOPED_TRACE(n);
    CountingSource src;
    auto r = detail::SealUsing(src.fn(), std::string(n, '\x09'), "cmd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "e2e: recipient key must be 32 bytes");
    EXPECT_TRUE(util::Is(r.error(), ErrRecipientKeySize));
    EXPECT_EQ(src.calls, 0);
  }
  // A low-order key fails at the key agreement, before the nonce is drawn.
  CountingSource src;
  auto r = detail::SealUsing(src.fn(), std::string(32, '\0'), "cmd");
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::Is(r.error(), crypto::ErrAllZeroSecret)) << r.error().message();
  EXPECT_EQ(src.calls, 1);
  // The normal path draws twice: ephemeral key, then nonce.
  CountingSource ok;
  ASSERT_TRUE(detail::SealUsing(ok.fn(), kRecipientPublic, "cmd"));
  EXPECT_EQ(ok.calls, 2);
}

TEST(Seal, PassesTheRandomSourceErrorOnUnchanged) {
  const util::Error kBroken = util::Error::Sentinel("random source: broken");
  int calls = 0;
  auto r = detail::SealUsing(
      [&](void*, std::size_t) -> util::Status {
        ++calls;
        return kBroken;
      },
      kRecipientPublic, "cmd");
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::Is(r.error(), kBroken));
  EXPECT_EQ(r.error().message(), "random source: broken");
  EXPECT_EQ(calls, 1);
}

TEST(Open, DetectsWrongKeyAndTampering) {
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  auto wrong = Open(other->Private.view(), kKnownSealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(util::Is(wrong.error(), crypto::ErrAuthFailed)) << wrong.error().message();

  const Parsed p = Parse(kKnownSealed);
  const std::string eph_b64 = B64(p.eph);
  // Another valid public key in place of eph.
  {
    auto r = Open(kRecipientPrivate, Sealed("2", B64(other->Public), B64(p.body)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(util::Is(r.error(), crypto::ErrAuthFailed)) << r.error().message();
  }
  // Every byte of the body, nonce and tag included.
  for (std::size_t i = 0; i < p.body.size(); ++i) {
    std::string body = p.body;
    body[i] ^= 0x01;
    auto r = Open(kRecipientPrivate, Sealed("2", eph_b64, B64(body)));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(util::Is(r.error(), crypto::ErrAuthFailed)) << "byte " << i;
  }
  // A 28-byte body that sealing did not produce.
  auto forged = Open(kRecipientPrivate, Sealed("2", eph_b64, B64(std::string(28, 'z'))));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(util::Is(forged.error(), crypto::ErrAuthFailed));
}

TEST(Open, ChecksInOrderWithExactMessages) {
  const Parsed p = Parse(kKnownSealed);
  const std::string eph = B64(p.eph);
  const std::string body = B64(p.body);
  const std::string kDash = "\u2014";
  const struct {
    const char* name;
    std::string sealed;
    std::string message;
  } kCases[] = {
      {"version 1", Sealed("1", eph, body),
       "e2e: unsupported sealed message version 1 (this build speaks 2) " + kDash +
           " update the other end"},
      {"version 3", Sealed("3", eph, body),
       "e2e: unsupported sealed message version 3 (this build speaks 2) " + kDash +
           " update the other end"},
      {"no v", R"({"eph":")" + eph + R"(","body":")" + body + R"("})",
       "e2e: unsupported sealed message version 0 (this build speaks 2) " + kDash +
           " update the other end"},
      {"negative v", Sealed("-7", eph, body),
       "e2e: unsupported sealed message version -7 (this build speaks 2) " + kDash +
           " update the other end"},
      {"version before eph", Sealed("1", "!!", "!!"),
       "e2e: unsupported sealed message version 1 (this build speaks 2) " + kDash +
           " update the other end"},
      {"eph of 31 bytes", Sealed("2", B64(p.eph.substr(1)), body), "e2e: bad ephemeral key"},
      {"eph of 33 bytes", Sealed("2", B64(p.eph + "x"), body), "e2e: bad ephemeral key"},
      {"eph not base64", Sealed("2", "not base64!", body), "e2e: bad ephemeral key"},
      {"empty eph", Sealed("2", "", body), "e2e: bad ephemeral key"},
      {"eph before body", Sealed("2", "", ""), "e2e: bad ephemeral key"},
      {"body of 27 bytes", Sealed("2", eph, B64(p.body.substr(0, 27))),
       "e2e: sealed body too short"},
      {"body not base64", Sealed("2", eph, "%%%%"), "e2e: sealed body too short"},
      {"empty body", Sealed("2", eph, ""), "e2e: sealed body too short"},
      {"v as 2.0", Sealed("2.0", eph, body), R"(cannot decode number 2.0 into integer field "v")"},
      {"v as text", R"({"v":"2","eph":")" + eph + R"(","body":")" + body + R"("})",
       R"(cannot decode string into integer field "v")"},
      {"not JSON", "sealed", "invalid character 's' looking for beginning of value"},
      {"truncated JSON", kKnownSealed.substr(0, 20), "unexpected end of JSON input"},
      {"array", "[]", "cannot decode array into object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Open(kRecipientPrivate, c.sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Open, DecoderErrorsKeepTheirKind) {
  auto syntax = Open(kRecipientPrivate, "{");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(util::IsKind(syntax.error(), &json::kSyntaxError));
  auto type = Open(kRecipientPrivate, R"({"v":2.0})");
  ASSERT_FALSE(type);
  EXPECT_TRUE(util::IsKind(type.error(), &json::kTypeError));
}

TEST(Open, AllZeroEphemeralFailsAtKeyAgreement) {
  const Parsed p = Parse(kKnownSealed);
  auto r = Open(kRecipientPrivate, Sealed("2", B64(std::string(32, '\0')), B64(p.body)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::Is(r.error(), crypto::ErrAllZeroSecret)) << r.error().message();
  EXPECT_FALSE(util::Is(r.error(), ErrBadEphemeralKey));
}

TEST(Open, IgnoresUnknownMembersAndMemberOrder) {
  const Parsed p = Parse(kKnownSealed);
  const std::string text = R"({"body":")" + B64(p.body) + R"(","extra":[1,{"a":null}],"eph":")" +
                           B64(p.eph) + R"(", "v" : 2})";
  auto r = Open(kRecipientPrivate, text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kCommand);
}

TEST(Open, ReadsEscapedStringsAsTheDecoderDoes) {
  // JSON may escape '/' as "\/"; the text is the same.
  std::string escaped;
  for (char c : kKnownSealed) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  ASSERT_NE(escaped, kKnownSealed);
  auto r = Open(kRecipientPrivate, escaped);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kCommand);

  auto number = Open(kRecipientPrivate, R"({"v":2,"eph":"x","body":7})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), R"(cannot decode number into text field "body")");
}

TEST(GenerateKeyPair, GivesFreshUnclampedPairs) {
  auto a = GenerateKeyPair();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Private.size(), 32u);
  auto pub = crypto::X25519Public(a->Private.view());
  ASSERT_TRUE(pub);
  EXPECT_EQ(a->Public, *pub);
  const std::string hex = PublicKeyHex(*a);
  EXPECT_EQ(hex, util::HexEncode(a->Public));
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Stored exactly as drawn: some of many pairs must show bits that
  // clamping would clear (low three bits of byte 0, top bit of byte 31).
  bool unclamped = false;
  for (int i = 0; i < 64 && !unclamped; ++i) {
    auto p = GenerateKeyPair();
    ASSERT_TRUE(p);
    EXPECT_NE(p->Public, a->Public);
    unclamped = (p->Private.data()[0] & 7) != 0 || (p->Private.data()[31] & 0x80) != 0;
  }
  EXPECT_TRUE(unclamped);
}

}  // namespace
}  // namespace vesk::e2e
