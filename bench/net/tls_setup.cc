// One process's TLS client set-up, phase by phase, as a console command pays
// it: OpenSSL's start (with its configuration), the client context, the
// trusted roots, then a handshake in memory against a server context in the
// same process. Prints one line of microseconds. Nothing touches OpenSSL
// before the first phase, so each run measures a cold process.
//   tls_setup <server-cert.pem> <server-key.pem>   (SSL_CERT_FILE: the CA)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>

namespace {

double micros() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

int fail(const char* what) {
  std::fprintf(stderr, "tls_setup: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: tls_setup <server-cert.pem> <server-key.pem>");
  const double t0 = micros();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const double t1 = micros();
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  const double t2 = micros();
  if (client == nullptr || SSL_CTX_set_default_verify_paths(client) != 1) return fail("client");
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  const double t3 = micros();
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  if (server == nullptr || SSL_CTX_use_certificate_chain_file(server, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(server, argv[2], SSL_FILETYPE_PEM) != 1) {
    return fail("server");
  }
  const double t4 = micros();
  SSL* c = SSL_new(client);
  SSL* s = SSL_new(server);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c), "127.0.0.1");
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool cdone = false, sdone = false;
  for (int i = 0; i < 20 && !(cdone && sdone); ++i) {
    cdone = cdone || SSL_do_handshake(c) == 1;
    sdone = sdone || SSL_do_handshake(s) == 1;
  }
  const double t5 = micros();
  if (!cdone || !sdone || SSL_get_verify_result(c) != X509_V_OK) return fail("handshake");
  std::printf("%s\tstart %.0f\tcontext %.0f\troots %.0f\tserver %.0f\thandshake %.0f\ttotal %.0f\n",
              OpenSSL_version(OPENSSL_VERSION), t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4,
              t5 - t0);
  return 0;
}
