#pragma once
// TLS policy. Clients verify the peer's chain against the system's trusted
// roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply)
// plus any extra PEM the caller supplies, check the host name (or IP
// address) against the certificate, and send SNI for host names. Plain
// http:// and ws:// never use TLS.

#include <string>

namespace vesk::net {

// A server's certificate chain (leaf first) and private key, both PEM.
// Empty means a plain (non-TLS) server.
struct ServerTls {
  std::string cert_chain_pem;
  std::string key_pem;
  bool Enabled() const { return !cert_chain_pem.empty(); }
};

}  // namespace vesk::net
