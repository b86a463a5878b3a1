#include "net/detail/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "fixture/temp_dir.h"
#include "support/test_pki.h"

namespace vesk::net::detail {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct Freer {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

Owned<X509> parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Owned<X509>(x);
}

// A fresh client context with the system roots as the product sets them up.
Owned<SSL_CTX> systemContext() {
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(UseSystemRoots(ctx.get()).ok());
  return ctx;
}

// X509_verify_cert of `leaf` against the context's store; the error code.
int verify(SSL_CTX* ctx, X509* leaf) {
  Owned<X509_STORE_CTX> v(X509_STORE_CTX_new());
  X509_STORE_CTX_init(v.get(), SSL_CTX_get_cert_store(ctx), leaf, nullptr);
  X509_STORE_CTX_set_flags(v.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(v.get());
  return X509_STORE_CTX_get_error(v.get());
}

int heldObjects(SSL_CTX* ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

// The default bundle's first certificate, a self-signed root; nullptr when
// this machine has no readable default bundle.
Owned<X509> firstDefaultRoot() {
  std::FILE* f = std::fopen(X509_get_default_cert_file(), "r");
  if (f == nullptr) return nullptr;
  Owned<X509> x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

TEST(SystemRoots, AnIssuerInTheDirectoryIsFoundWithoutReadingTheBundle) {
  const auto pki = testsupport::MakeTestPki();
  TempDir dir;
  auto ca = parse(pki.ca_pem);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
  std::ofstream(dir / name) << pki.ca_pem;
  ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnv certDir("SSL_CERT_DIR", dir.path());

  auto ctx = systemContext();
  EXPECT_EQ(0, heldObjects(ctx.get()));
  EXPECT_EQ(X509_V_OK, verify(ctx.get(), parse(pki.cert_pem).get()));
  EXPECT_EQ(1, heldObjects(ctx.get()));  // the CA from the directory, no bundle
}

TEST(SystemRoots, AnIssuerMissingFromTheDirectoryIsLookedForInTheDefaultBundle) {
  auto root = firstDefaultRoot();
  if (!root) GTEST_SKIP() << "no default bundle at " << X509_get_default_cert_file();
  TempDir emptyDir;
  ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnv certDir("SSL_CERT_DIR", emptyDir.path());

  auto ctx = systemContext();
  EXPECT_EQ(X509_V_OK, verify(ctx.get(), root.get()));
  EXPECT_LT(1, heldObjects(ctx.get()));
  // Read once: a certificate from an unknown CA is still refused.
  const auto stranger = testsupport::MakeTestPki();
  EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
            verify(ctx.get(), parse(stranger.cert_pem).get()));
}

TEST(SystemRoots, AFileNamedBySslCertFileIsTrusted) {
  const auto pki = testsupport::MakeTestPki();
  TempDir dir;
  std::ofstream(dir / "ca.pem") << pki.ca_pem;
  ScopedEnv file("SSL_CERT_FILE", dir / "ca.pem");

  auto ctx = systemContext();
  EXPECT_EQ(X509_V_OK, verify(ctx.get(), parse(pki.cert_pem).get()));
  const auto stranger = testsupport::MakeTestPki();
  EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
            verify(ctx.get(), parse(stranger.cert_pem).get()));
}

}  // namespace
}  // namespace vesk::net::detail
