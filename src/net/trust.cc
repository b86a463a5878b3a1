#include "net/detail/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

namespace vesk::net::detail {
namespace {

struct lazyBundle {
  std::once_flag once;
};

int bundleIndex() {
  static const int idx = X509_STORE_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<lazyBundle*>(ptr);
      });
  return idx;
}

// Adds every certificate and CRL of the default bundle to the store, as
// OpenSSL's own default does; a missing bundle leaves the directory alone.
void loadBundle(X509_STORE* store) {
  BIO* bio = BIO_new_file(X509_get_default_cert_file(), "r");
  if (bio != nullptr) {
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
      if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
}

// The store's issuer lookup (cache, then directory); on a miss, once the
// bundle has been read, once more.
int issuerThenBundle(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
  if (found != 0) return found;
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  auto* lazy = static_cast<lazyBundle*>(X509_STORE_get_ex_data(store, bundleIndex()));
  if (lazy == nullptr) return found;
  std::call_once(lazy->once, [store] { loadBundle(store); });
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

}  // namespace

util::Status UseSystemRoots(SSL_CTX* ctx) {
  if (std::getenv(X509_get_default_cert_file_env()) != nullptr) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return util::Error::New("tls: loading system roots failed");
    }
    return util::Ok();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  auto* lazy = new lazyBundle;
  if (dir == nullptr || uri == nullptr || X509_STORE_set_ex_data(store, bundleIndex(), lazy) != 1) {
    delete lazy;
    return util::Error::New("tls: loading system roots failed");
  }
  // Missing defaults are not errors, as with OpenSSL's own default paths.
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_store(uri, nullptr);
  X509_STORE_set_get_issuer(store, issuerThenBundle);
  ERR_clear_error();
  return util::Ok();
}

}  // namespace vesk::net::detail
