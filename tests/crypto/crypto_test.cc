#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "util/codec.h"

namespace vesk::crypto {
namespace {

std::string H(std::string_view hex) {
  auto b = util::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}

std::string Hex(std::string_view bytes) { return util::HexEncode(bytes); }

// RFC 8032 section 7.1, TEST 1-3.
TEST(Ed25519, Rfc8032Vectors) {
  const struct {
    const char* name;
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } kCases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = Ed25519KeyFromSeed(H(c.seed));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(Hex(key->view()), std::string(c.seed) + c.pub);
    auto sig = Ed25519Sign(key->view(), H(c.msg));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(Hex(*sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(H(c.pub), H(c.msg), *sig));
  }
}

TEST(Ed25519, VerifyRejectsAlteredOrMalformedInput) {
  auto key = Ed25519GenerateKey();
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_EQ(key->size(), kEd25519PrivateKeySize);
  const std::string pub(key->sub(32, 32));
  const std::string msg = "web1|challenge";
  auto sig = Ed25519Sign(key->view(), msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(pub, msg, *sig));

  std::string bad_sig = *sig;
  bad_sig[10] ^= 1;
  std::string bad_pub = pub;
  bad_pub[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, msg, bad_sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg + "x", *sig));
  EXPECT_FALSE(Ed25519Verify(bad_pub, msg, *sig));
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), msg, *sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig->substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, msg, *sig + "x"));
  EXPECT_FALSE(Ed25519Verify("", msg, ""));
}

TEST(Ed25519, SignsFromTheSeedIgnoringTheStoredPublicHalf) {
  auto key =
      Ed25519KeyFromSeed(H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  std::string mismatched(key->view());
  for (std::size_t i = 32; i < 64; ++i) mismatched[i] = '\x55';
  auto a = Ed25519Sign(key->view(), "m");
  auto b = Ed25519Sign(mismatched, "m");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);

  EXPECT_FALSE(Ed25519Sign(key->sub(0, 32), "m"));
  EXPECT_FALSE(Ed25519Sign(std::string(key->view()) + "x", "m"));
  EXPECT_FALSE(Ed25519KeyFromSeed(std::string(31, 'a')));
}

// RFC 7748 section 5.2 (single-step vectors) and section 6.1 (the exchange).
TEST(X25519, Rfc7748Vectors) {
  const struct {
    const char* scalar;
    const char* u;
    const char* out;
  } kCases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scalar);
    auto out = X25519(H(c.scalar), H(c.u));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Hex(out->view()), c.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  const std::string alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519Public(alice);
  auto bob_pub = X25519Public(bob);
  ASSERT_TRUE(alice_pub);
  ASSERT_TRUE(bob_pub);
  EXPECT_EQ(Hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = X25519(alice, *bob_pub);
  auto k2 = X25519(bob, *alice_pub);
  ASSERT_TRUE(k1);
  ASSERT_TRUE(k2);
  const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(Hex(k1->view()), kShared);
  EXPECT_EQ(Hex(k2->view()), kShared);

  auto agreed = X25519Agree(alice, *bob_pub);
  ASSERT_TRUE(agreed) << agreed.error().message();
  EXPECT_EQ(Hex(agreed->shared.view()), kShared);
  EXPECT_EQ(agreed->own_public, *alice_pub);
}

TEST(X25519, RefusesLowOrderPointsAndWrongSizes) {
  const std::string priv = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // u = 0, u = 1 and a point of order 8: each gives an all-zero shared value.
  const std::string kLowOrder[] = {
      std::string(32, '\0'),
      H("0100000000000000000000000000000000000000000000000000000000000000"),
      H("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
  };
  for (const auto& u : kLowOrder) {
    SCOPED_TRACE(Hex(u));
    auto r = X25519(priv, u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(util::Is(r.error(), ErrAllZeroSecret)) << r.error().message();
    auto agreed = X25519Agree(priv, u);
    ASSERT_FALSE(agreed);
    EXPECT_TRUE(util::Is(agreed.error(), ErrAllZeroSecret));
  }
  EXPECT_FALSE(X25519(priv.substr(1), std::string(32, '\x09')));
  EXPECT_FALSE(X25519(priv, std::string(33, '\x09')));
  EXPECT_FALSE(X25519Public(priv + "x"));
}

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439Vector) {
  const std::string key = H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = H("070000004041424344454647");
  const std::string aad = H("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto sealed = AeadSeal(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(Hex(*sealed), expected);
  auto opened = AeadOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);

  std::string appended = "prefix";
  ASSERT_TRUE(AeadSealAppend(key, nonce, plaintext, aad, &appended));
  EXPECT_EQ(appended, "prefix" + *sealed);
}

TEST(ChaCha20Poly1305, OpenFailsCleanlyOnAnyChange) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  const std::string aad = "header";
  auto sealed = AeadSeal(key, nonce, "attack at dawn", aad);
  ASSERT_TRUE(sealed);
  std::string flipped_ct = *sealed;
  flipped_ct[0] ^= 0x80;
  std::string flipped_tag = *sealed;
  flipped_tag.back() ^= 1;
  std::string other_key = key;
  other_key[31] ^= 1;
  std::string other_nonce = nonce;
  other_nonce[0] ^= 1;

  const struct {
    const char* name;
    std::string key, nonce, sealed, aad;
  } kCases[] = {
      {"flipped ciphertext", key, nonce, flipped_ct, aad},
      {"flipped tag", key, nonce, flipped_tag, aad},
      {"truncated by one", key, nonce, sealed->substr(0, sealed->size() - 1), aad},
      {"tag only", key, nonce, sealed->substr(sealed->size() - 16), aad},
      {"shorter than a tag", key, nonce, sealed->substr(0, 15), aad},
      {"empty", key, nonce, "", aad},
      {"wrong key", other_key, nonce, *sealed, aad},
      {"wrong nonce", key, other_nonce, *sealed, aad},
      {"wrong aad", key, nonce, *sealed, "Header"},
      {"missing aad", key, nonce, *sealed, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = AeadOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(util::Is(r.error(), ErrAuthFailed)) << r.error().message();
  }
  // The in-place form fails the same way and leaves nothing behind.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string buf = "NONCE" + c.sealed;
    auto st = AeadOpenInPlace(c.key, c.nonce, &buf, 5, c.aad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(util::Is(st.error(), ErrAuthFailed)) << st.error().message();
    EXPECT_TRUE(buf.empty());
  }
  std::string buf = "NONCE" + *sealed;
  ASSERT_TRUE(AeadOpenInPlace(key, nonce, &buf, 5, aad));
  EXPECT_EQ(buf, "attack at dawn");
  std::string short_buf = "abc";
  EXPECT_FALSE(AeadOpenInPlace(key, nonce, &short_buf, 4, aad));

  // After failures the next open of the genuine text still works.
  auto ok = AeadOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "attack at dawn");
}

TEST(ChaCha20Poly1305, EmptyPlaintextAndBadSizes) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  auto sealed = AeadSeal(key, nonce, "", "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kAeadTagSize);
  auto opened = AeadOpen(key, nonce, *sealed, "");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");

  EXPECT_FALSE(AeadSeal(key.substr(1), nonce, "x", ""));
  EXPECT_FALSE(AeadSeal(key, nonce + "x", "x", ""));
  auto r = AeadOpen(key, nonce.substr(1), *sealed, "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(util::Is(r.error(), ErrAuthFailed));
}

// RFC 5869 appendix A, test cases 1-3 (SHA-256).
TEST(HkdfSha256, Rfc5869Vectors) {
  std::string ikm2, salt2, info2;
  for (int i = 0; i < 80; ++i) {
    ikm2 += static_cast<char>(i);
    salt2 += static_cast<char>(0x60 + i);
    info2 += static_cast<char>(0xb0 + i);
  }
  const struct {
    const char* name;
    std::string ikm, salt, info;
    std::size_t length;
    const char* okm;
  } kCases[] = {
      {"case 1", std::string(22, '\x0b'), H("000102030405060708090a0b0c"),
       H("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", ikm2, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (no salt, no info)", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto okm = HkdfSha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(Hex(okm->view()), c.okm);
  }
  // An empty salt is the same as HashLen zero bytes.
  auto a = HkdfSha256("", "ikm", "info", 32);
  auto b = HkdfSha256(std::string(32, '\0'), "ikm", "info", 32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->view(), b->view());
  EXPECT_FALSE(HkdfSha256("", "ikm", "", 0));
  EXPECT_FALSE(HkdfSha256("", "ikm", "", 255 * 32 + 1));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Random, BytesAreFreshAndSized) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto s = RandomSecret(64);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 64u);
  EXPECT_NE(s->view(), std::string(64, '\0'));
}

TEST(Random, UniformStaysInRangeAndCoversIt) {
  EXPECT_FALSE(RandomUniform(0));
  for (int i = 0; i < 100; ++i) {
    auto one = RandomUniform(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 0u);
  }
  // Six buckets, 6000 draws: each bucket far from empty and far from all.
  std::array<int, 6> counts{};
  for (int i = 0; i < 6000; ++i) {
    auto r = RandomUniform(6);
    ASSERT_TRUE(r);
    ASSERT_LT(*r, 6u);
    ++counts[*r];
  }
  for (int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
  // Ranges near 2^64, where the rejection threshold is largest.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;
  for (int i = 0; i < 100; ++i) {
    auto r = RandomUniform(big);
    ASSERT_TRUE(r);
    EXPECT_LT(*r, big);
  }
  auto max = RandomUniform(~std::uint64_t{0});
  ASSERT_TRUE(max);
  EXPECT_LT(*max, ~std::uint64_t{0});
}

TEST(SecretBytes, CopiesAreIndependentAndMovesEmptyTheSource) {
  SecretBytes a(std::string_view("key material"));
  SecretBytes b = a;
  b.data()[0] = 'K';
  EXPECT_EQ(a.view(), "key material");
  EXPECT_EQ(b.view(), "Key material");
  SecretBytes c = std::move(a);
  EXPECT_EQ(c.view(), "key material");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moving empties the source
  c = b;
  EXPECT_EQ(c.view(), "Key material");
  EXPECT_EQ(SecretBytes(4).view(), std::string(4, '\0'));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace vesk::crypto
