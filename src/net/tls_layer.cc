#include "net/detail/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <string>

namespace vesk::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;

struct TlsLayer::State {
  TcpLayer* next = nullptr;
  SSL* ssl = nullptr;
  // Bytes from the socket that OpenSSL has not taken yet: [inBegin, inEnd).
  std::unique_ptr<char[]> in;
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  std::string out;         // records OpenSSL made, not yet handed to the TcpLayer
  error_code socketError;  // the socket's read failed or ended; sticky
  OpPtr handshake;         // the operation waiting for input: the handshake,
  OpPtr read;              // or a read (never both)
  asio::mutable_buffer into;

  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

namespace {

using State = TlsLayer::State;

// OpenSSL's two ends, over the State's buffers: records come in from `in`,
// which the layer fills from the socket, and go out into `out`.
int inRead(BIO* b, char* to, std::size_t len, std::size_t* got) {
  auto* s = static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (s->inBegin == s->inEnd) {
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  const std::size_t n = std::min(len, s->inEnd - s->inBegin);
  std::memcpy(to, s->in.get() + s->inBegin, n);
  s->inBegin += n;
  *got = n;
  return 1;
}

int outWrite(BIO* b, const char* from, std::size_t len, std::size_t* put) {
  auto* s = static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  s->out.append(from, len);
  *put = len;
  return 1;
}

long ctrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<State*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return s != nullptr ? static_cast<long>(s->inEnd - s->inBegin) : 0;
    case BIO_CTRL_WPENDING: return s != nullptr ? static_cast<long>(s->out.size()) : 0;
    default: return 0;
  }
}

int create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk tls layer");
    if (bm != nullptr) {
      BIO_meth_set_read_ex(bm, inRead);
      BIO_meth_set_write_ex(bm, outWrite);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, create);
    }
    return bm;
  }();
  return m;
}

error_code sslError(unsigned long e) {
  // An error with nothing queued must still fail.
  if (e == 0) return ssl::error::unexpected_result;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

// The error for an operation that OpenSSL failed with `err`.
error_code failure(int err) {
  switch (err) {
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;  // the peer's close_notify
    case SSL_ERROR_SSL: return sslError(ERR_get_error());
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_get_error();
      return e == 0 ? error_code(ssl::error::unspecified_system_error) : sslError(e);
    }
    default: return ssl::error::unexpected_result;
  }
}

// The error for input that ended: a connection closed without close_notify
// may have been cut short by an attacker.
error_code ended(const State& s) {
  if (s.socketError != asio::error::eof) return s.socketError;
  if ((SSL_get_shutdown(s.ssl) & SSL_RECEIVED_SHUTDOWN) == 0 || s.inBegin != s.inEnd) {
    return ssl::error::stream_truncated;
  }
  return asio::error::eof;
}

void resume(State& s);

// Takes in what the socket has, up to kReadAhead bytes, without waiting.
// Returns false when there was nothing: resume then runs once the socket is
// readable. A failed or ended socket is kept in socketError.
bool fill(State& s) {
  if (s.socketError) return true;
  if (s.inBegin == s.inEnd) s.inBegin = s.inEnd = 0;
  if (!s.in) s.in.reset(new char[TlsLayer::kReadAhead]);
  if (s.inBegin > 0) {
    std::memmove(s.in.get(), s.in.get() + s.inBegin, s.inEnd - s.inBegin);
    s.inEnd -= s.inBegin;
    s.inBegin = 0;
  }
  auto& sock = s.next->next_layer();
  error_code ec;
  const std::size_t n =
      sock.read_some(asio::buffer(s.in.get() + s.inEnd, TlsLayer::kReadAhead - s.inEnd), ec);
  s.inEnd += n;
  if (n > 0) return true;
  if (ec != asio::error::would_block && ec != asio::error::try_again) {
    s.socketError = ec ? ec : asio::error::eof;
    return true;
  }
  // Waits without a buffer: an idle connection holds none.
  if (s.inBegin == s.inEnd) s.in.reset();
  sock.async_wait(asio::socket_base::wait_read, [st = &s](const error_code& waitError) {
    if (waitError) st->socketError = waitError;
    resume(*st);
  });
  return false;
}

// Hands what OpenSSL wrote to the socket; op completes when it was sent
// (or at once, while the TcpLayer is corked).
void sendOut(State& s, std::size_t report, OpPtr op) {
  s.next->Send(std::move(s.out), report, std::move(op));
  s.out.clear();
}

// Sends what OpenSSL wrote while reading (an alert, a key update's answer);
// a failed send shows on the next write.
void sendAside(State& s) {
  if (s.out.empty()) return;
  sendOut(s, 0, WrapOp([](const error_code&, std::size_t) {}, s.next->get_executor()));
}

void finishRead(State& s, const error_code& ec, std::size_t n, bool post) {
  // A quiet connection keeps no input buffer.
  if (s.inBegin == s.inEnd) {
    s.in.reset();
    s.inBegin = s.inEnd = 0;
  }
  FinishOp(std::move(s.read), ec, n, post);  // may end the layer: last
}

void pumpRead(State& s, bool starting) {
  for (;;) {
    ERR_clear_error();
    auto* to = static_cast<char*>(s.into.data());
    const std::size_t want = s.into.size();
    std::size_t got = 0;
    int r = 1;
    while (got < want) {
      std::size_t k = 0;
      r = SSL_read_ex(s.ssl, to + got, want - got, &k);
      if (r <= 0) break;
      got += k;
    }
    const int err = got < want ? SSL_get_error(s.ssl, r) : SSL_ERROR_NONE;
    sendAside(s);
    if (got > 0) {
      finishRead(s, {}, got, starting);
      return;
    }
    if (err != SSL_ERROR_WANT_READ) {
      finishRead(s, failure(err), 0, starting);
      return;
    }
    if (s.socketError) {
      finishRead(s, ended(s), 0, starting);
      return;
    }
    if (!fill(s)) return;
  }
}

void finishHandshake(State& s, const error_code& ec, bool post) {
  FinishOp(std::move(s.handshake), ec, 0, post);
}

void stepHandshake(State& s, bool starting) {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    const bool needInput = err == SSL_ERROR_WANT_READ;
    const error_code ec = err == SSL_ERROR_NONE || needInput ? error_code{} : failure(err);
    if (!s.out.empty()) {
      // The flight, or the alert that ends the handshake, goes out before
      // the handshake goes on or reports.
      sendOut(s, 0,
              WrapOp(
                  [st = &s, needInput, ec](const error_code& sendError, std::size_t) {
                    if (ec || sendError) {
                      finishHandshake(*st, ec ? ec : sendError, false);
                    } else if (needInput) {
                      stepHandshake(*st, false);
                    } else {
                      finishHandshake(*st, {}, false);
                    }
                  },
                  s.next->get_executor()));
      return;
    }
    if (!needInput) {
      finishHandshake(s, ec, starting);
      return;
    }
    if (s.socketError) {
      finishHandshake(s, ended(s), starting);
      return;
    }
    if (!fill(s)) return;
  }
}

void resume(State& s) {
  if (s.handshake) {
    stepHandshake(s, false);
  } else if (s.read) {
    pumpRead(s, false);
  }
}

}  // namespace

TlsLayer::TlsLayer(TcpLayer::socket_type&& sock, ssl::context& ctx)
    : next_(std::move(sock)), s_(std::make_unique<State>()) {
  State& s = *s_;
  s.next = &next_;
  ERR_clear_error();
  s.ssl = SSL_new(ctx.native_handle());
  BIO* bio = s.ssl != nullptr && method() != nullptr ? BIO_new(method()) : nullptr;
  if (bio == nullptr) {
    throw boost::system::system_error(sslError(ERR_get_error()), "tls session");
  }
  BIO_set_data(bio, &s);
  SSL_set_bio(s.ssl, bio, bio);  // one BIO both ways, owned by the session
  SSL_set_mode(s.ssl, SSL_MODE_RELEASE_BUFFERS);
  // Renegotiation would need reads inside a write.
  SSL_set_options(s.ssl, SSL_OP_NO_RENEGOTIATION);
  error_code ignored;
  next_.next_layer().non_blocking(true, ignored);
}

TlsLayer::TlsLayer(TlsLayer&& other) noexcept
    : next_(std::move(other.next_)), s_(std::move(other.s_)) {
  if (s_) s_->next = &next_;
}

TlsLayer::~TlsLayer() = default;

SSL* TlsLayer::native_handle() noexcept { return s_->ssl; }

void TlsLayer::handshake(bool client, OpPtr op) {
  State& s = *s_;
  if (client) {
    SSL_set_connect_state(s.ssl);
  } else {
    SSL_set_accept_state(s.ssl);
  }
  s.handshake = std::move(op);
  stepHandshake(s, true);
}

void TlsLayer::readSome(asio::mutable_buffer into, OpPtr op) {
  State& s = *s_;
  if (into.size() == 0) {
    FinishOp(std::move(op), error_code{}, 0, /*post=*/true);
    return;
  }
  s.read = std::move(op);
  s.into = into;
  pumpRead(s, true);
}

void TlsLayer::writeSome(const Gathered& from, OpPtr op) {
  State& s = *s_;
  std::size_t total = 0;
  for (std::size_t i = 0; i < from.n; ++i) total += from.b[i].size();
  total = std::min(total, kWriteChunk);
  if (total == 0) {
    FinishOp(std::move(op), error_code{}, 0, /*post=*/true);
    return;
  }
  ERR_clear_error();
  // One allocation for the records rather than one per record.
  s.out.reserve(s.out.size() + total + total / 1024 + 64 * from.n);
  std::size_t written = 0;
  for (std::size_t i = 0; i < from.n && written < total; ++i) {
    const std::size_t size = std::min(from.b[i].size(), total - written);
    if (size == 0) continue;
    std::size_t k = 0;
    const int r = SSL_write_ex(s.ssl, from.b[i].data(), size, &k);
    if (r <= 0) {
      const error_code ec = failure(SSL_get_error(s.ssl, r));
      if (written > 0) break;  // what was written goes; the error shows next time
      sendAside(s);
      FinishOp(std::move(op), ec, 0, /*post=*/true);
      return;
    }
    written += k;
  }
  sendOut(s, written, std::move(op));
}

void TlsLayer::teardown(boost::beast::role_type role, OpPtr op) {
  State& s = *s_;
  ERR_clear_error();
  (void)SSL_shutdown(s.ssl);  // queues close_notify; the peer's is not awaited
  ERR_clear_error();          // one that failed (no handshake yet) leaves nothing behind
  sendOut(s, 0,
          WrapOp(
              [st = &s, role, op = std::move(op)](const error_code& ec, std::size_t) mutable {
                boost::beast::websocket::async_teardown(
                    role, st->next->next_layer(),
                    [op = std::move(op), ec](const error_code& tcpError) mutable {
                      FinishOp(std::move(op), ec ? ec : tcpError, 0, /*post=*/false);
                    });
              },
              s.next->get_executor()));
}

}  // namespace vesk::net::detail
