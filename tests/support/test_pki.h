#pragma once
// Certificates made at test time: a throw-away CA and a server certificate
// it signs, for TLS tests on loopback.

#include <string>
#include <vector>

namespace vesk::testsupport {

struct TestPki {
  std::string ca_pem;    // trust this (TransportOptions::extra_ca_pem)
  std::string cert_pem;  // server certificate (leaf), signed by the CA
  std::string key_pem;   // its private key
};

// A new P-256 CA and a leaf valid for one day whose subjectAltName lists
// `names`: entries that parse as IP addresses become IP entries, the rest
// DNS entries. Aborts the test binary on an OpenSSL failure.
TestPki MakeTestPki(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

}  // namespace vesk::testsupport
