#include "net/detail/tcp_layer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <string>

namespace vesk::net::detail {

namespace asio = boost::asio;

struct TcpLayer::State {
  explicit State(socket_type* s) : sock(s) {}
  socket_type* sock;           // the layer's own
  std::unique_ptr<char[]> in;  // read ahead: [inBegin, inEnd) not yet handed up
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  bool bulk = false;    // the last read from the socket filled its buffer
  std::string out;      // written, not yet handed to the socket
  std::string sending;  // the send under way
  bool writing = false;
  bool corked = false;
  std::uint64_t queued = 0;   // bytes written so far
  std::uint64_t sent = 0;     // of those, the bytes the socket took
  error_code error;           // the first failed send; every later write fails with it
  std::deque<OpPtr> waiters;  // writes and uncorks waiting for the socket, in order of upto
};

TcpLayer::TcpLayer(socket_type&& sock)
    : sock_(std::move(sock)), s_(std::make_unique<State>(&sock_)) {}

TcpLayer::TcpLayer(TcpLayer&& other) noexcept
    : sock_(std::move(other.sock_)), s_(std::move(other.s_)) {
  if (s_) s_->sock = &sock_;
}

TcpLayer::~TcpLayer() = default;

void TcpLayer::Cork() { s_->corked = true; }

// Takes the op's executor with it, not the layer: a handler may end the
// connection, and the layer with it, on another thread.
void TcpLayer::finish(OpPtr op, const error_code& ec, std::size_t n, bool post) {
  executor_type ex = op->ex;
  auto call = [op = std::move(op), ec, n]() mutable { op.release()->Run(ec, n); };
  if (post) {
    asio::post(ex, std::move(call));
  } else {
    asio::dispatch(ex, std::move(call));
  }
}

void TcpLayer::readSome(asio::mutable_buffer into, OpPtr op) {
  State& s = *s_;
  if (into.size() == 0 || s.inBegin < s.inEnd) {
    const std::size_t n =
        asio::buffer_copy(into, asio::buffer(s.in.get() + s.inBegin, s.inEnd - s.inBegin));
    s.inBegin += n;
    finish(std::move(op), error_code{}, n, /*post=*/true);
    return;
  }
  // Read ahead only while the peer sends in bulk (the last read filled its
  // buffer): an idle connection's pending read then holds no buffer of its
  // own.
  if (!s.bulk) {
    s.in.reset();
    s.sock->async_read_some(into, [st = &s, want = into.size(), op = std::move(op)](
                                      const error_code& ec, std::size_t got) mutable {
      st->bulk = got == want;
      finish(std::move(op), ec, got, /*post=*/false);
    });
    return;
  }
  if (!s.in) s.in.reset(new char[kReadAhead]);
  s.sock->async_read_some(
      asio::buffer(s.in.get(), kReadAhead),
      [st = &s, into, op = std::move(op)](const error_code& ec, std::size_t got) mutable {
        st->bulk = got == kReadAhead;
        st->inEnd = got;
        const std::size_t n = asio::buffer_copy(into, asio::buffer(st->in.get(), got));
        st->inBegin = n;
        // Bytes that arrived are delivered; an error that came with them
        // shows on the next read.
        finish(std::move(op), n > 0 ? error_code{} : ec, n, /*post=*/false);
      });
}

void TcpLayer::writeSome(asio::const_buffer from, OpPtr op) {
  State& s = *s_;
  const std::size_t n = from.size();
  if (s.error || n == 0) {
    finish(std::move(op), s.error, 0, /*post=*/true);
    return;
  }
  s.out.append(static_cast<const char*>(from.data()), n);
  s.queued += n;
  if (s.corked) {
    finish(std::move(op), error_code{}, n, /*post=*/true);
    return;
  }
  op->upto = s.queued;
  op->n = n;
  s.waiters.push_back(std::move(op));
  kick(s);
}

void TcpLayer::uncork(OpPtr op) {
  State& s = *s_;
  s.corked = false;
  if (s.error || s.sent == s.queued) {
    finish(std::move(op), s.error, 0, /*post=*/true);
    return;
  }
  op->upto = s.queued;
  s.waiters.push_back(std::move(op));
  kick(s);
}

// Starts a send of everything written so far, unless one is under way or
// nothing waits for it yet (held bytes with no waiter stay corked).
void TcpLayer::kick(State& s) {
  if (s.writing || s.out.empty() || s.waiters.empty()) return;
  s.writing = true;
  s.sending.swap(s.out);
  asio::async_write(*s.sock, asio::buffer(s.sending),
                    [st = &s](const error_code& ec, std::size_t) { sent(*st, ec); });
}

// The layer is settled before any waiter runs, and not touched after: a
// waiter's handler may end the connection.
void TcpLayer::sent(State& s, const error_code& ec) {
  s.writing = false;
  std::deque<OpPtr> ready;
  if (ec) {
    s.error = ec;
    s.out.clear();
    s.sending.clear();
    ready.swap(s.waiters);
  } else {
    s.sent += s.sending.size();
    s.sending.clear();
    while (!s.waiters.empty() && s.waiters.front()->upto <= s.sent) {
      ready.push_back(std::move(s.waiters.front()));
      s.waiters.pop_front();
    }
    kick(s);
    if (!s.writing && s.out.empty()) {
      // Idle: a quiet connection keeps no frame-sized buffers.
      s.out.shrink_to_fit();
      s.sending.shrink_to_fit();
    }
  }
  for (auto& op : ready) {
    const std::size_t n = ec ? 0 : op->n;
    finish(std::move(op), ec, n, /*post=*/false);
  }
}

}  // namespace vesk::net::detail
