#include "support/raw_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

namespace vesk::testsupport {
namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* p, int n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string acceptKey(const std::string& key) {
  const std::string text = key + kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  return base64(digest, static_cast<int>(n));
}

std::string header(const std::string& head, const std::string& name) {
  const std::string needle = "\r\n" + name + ": ";
  auto at = head.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

bool waitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

struct RawConn::State {
  int fd = -1;
  SSL* ssl = nullptr;
};

RawConn::RawConn(std::unique_ptr<State> state) : st_(std::move(state)) {}

RawConn::~RawConn() {
  if (st_->ssl != nullptr) SSL_free(st_->ssl);
  if (st_->fd >= 0) ::close(st_->fd);
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = st_->ssl != nullptr
                      ? SSL_write(st_->ssl, bytes.data(), static_cast<int>(bytes.size()))
                      : static_cast<int>(::send(st_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConn::Receive(std::chrono::milliseconds wait) {
  if (st_->ssl == nullptr || SSL_pending(st_->ssl) == 0) {
    if (!waitReadable(st_->fd, wait)) return "";
  }
  char buf[65536];
  const int n = st_->ssl != nullptr ? SSL_read(st_->ssl, buf, sizeof buf)
                                    : static_cast<int>(::recv(st_->fd, buf, sizeof buf, 0));
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string RawConn::ReceiveAtLeast(std::size_t n, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string out;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string got = Receive(left);
    if (got.empty()) break;
    out += got;
  }
  return out;
}

void RawConn::Shutdown() {
  if (st_->ssl != nullptr) SSL_shutdown(st_->ssl);  // close_notify first, as TLS asks
  ::shutdown(st_->fd, SHUT_RDWR);
}

std::string WsFrame(unsigned char fin_opcode, std::string_view payload, bool mask) {
  std::string f(1, static_cast<char>(fin_opcode));
  const unsigned char m = mask ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int k = 7; k >= 0; --k) f += static_cast<char>((n >> (8 * k)) & 0xFF);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) {
    f += static_cast<char>(mask ? payload[i] ^ key[i % 4] : payload[i]);
  }
  return f;
}

std::vector<std::pair<unsigned char, std::string>> WsFrames(std::string_view b) {
  std::vector<std::pair<unsigned char, std::string>> out;
  std::size_t i = 0;
  while (i + 2 <= b.size()) {
    const auto op = static_cast<unsigned char>(b[i]);
    const bool masked = (static_cast<unsigned char>(b[i + 1]) & 0x80) != 0;
    std::uint64_t n = static_cast<unsigned char>(b[i + 1]) & 0x7F;
    std::size_t at = i + 2;
    const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (at + extra > b.size()) break;
    if (extra > 0) {
      n = 0;
      for (int k = 0; k < extra; ++k) n = (n << 8) | static_cast<unsigned char>(b[at + k]);
      at += extra;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (at + 4 > b.size()) break;
      for (int k = 0; k < 4; ++k) key[k] = static_cast<unsigned char>(b[at + k]);
      at += 4;
    }
    if (at + n > b.size()) break;
    std::string payload(b.substr(at, n));
    for (std::size_t k = 0; k < payload.size(); ++k)
      payload[k] = static_cast<char>(payload[k] ^ key[k % 4]);
    out.emplace_back(op, std::move(payload));
    i = at + n;
  }
  return out;
}

struct RawWsServer::State {
  int listen_fd = -1;
  int port = 0;
  SSL_CTX* ctx = nullptr;
  bool answer = true;
};

RawWsServer::RawWsServer(const TestPki* tls, bool answer) : st_(std::make_unique<State>()) {
  // OpenSSL writes to the socket with write(2): a client that has given up
  // and closed would otherwise end the whole test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  st_->answer = answer;
  st_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(st_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(st_->listen_fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(st_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  st_->port = ntohs(addr.sin_port);
  if (tls != nullptr) {
    st_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(st_->ctx, cert);
    SSL_CTX_use_PrivateKey(st_->ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
}

RawWsServer::~RawWsServer() {
  ::close(st_->listen_fd);
  if (st_->ctx != nullptr) SSL_CTX_free(st_->ctx);
}

std::string RawWsServer::Url() const {
  return std::string(st_->ctx != nullptr ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(st_->port) + "/ws";
}

std::unique_ptr<RawConn> RawWsServer::Accept() {
  if (!waitReadable(st_->listen_fd, std::chrono::seconds(30))) return nullptr;
  auto cs = std::make_unique<RawConn::State>();
  cs->fd = ::accept4(st_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (cs->fd < 0) return nullptr;
  if (st_->ctx != nullptr) {
    cs->ssl = SSL_new(st_->ctx);
    SSL_set_fd(cs->ssl, cs->fd);
    if (SSL_accept(cs->ssl) != 1) return nullptr;
  }
  auto conn = std::make_unique<RawConn>(std::move(cs));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string got = conn->Receive(std::chrono::seconds(30));
    if (got.empty()) return nullptr;
    head += got;
  }
  if (!st_->answer) return conn;
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
  if (!conn->Send(reply)) return nullptr;
  return conn;
}

std::unique_ptr<RawConn> RawWsDial(const std::string& host, int port, const std::string& target,
                                   std::string* answer) {
  auto cs = std::make_unique<RawConn::State>();
  cs->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(cs->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  auto conn = std::make_unique<RawConn>(std::move(cs));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!conn->Send(request)) return nullptr;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string got = conn->Receive(std::chrono::seconds(30));
    if (got.empty()) break;
    head += got;
  }
  if (answer != nullptr) *answer = head;
  return conn;
}

}  // namespace vesk::testsupport
