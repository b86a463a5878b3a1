#pragma once
// The system's trust roots for a client TLS context.
#include <openssl/ssl.h>

#include "util/error.h"

namespace vesk::net::detail {

// Trusts what OpenSSL's default paths trust: the bundle file (SSL_CERT_FILE
// or the default one) and the hashed directory (SSL_CERT_DIR or the default
// one). A file named by SSL_CERT_FILE is read at once. The default bundle is
// read only when the directory holds no issuer for a certificate being
// verified: parsing the whole system bundle costs about as much as the rest
// of a console command, and where the directory holds every root (as the
// ca-certificates package keeps it) it is never needed.
util::Status UseSystemRoots(SSL_CTX* ctx);

}  // namespace vesk::net::detail
