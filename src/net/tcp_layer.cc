#include "net/detail/tcp_layer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <string>

namespace vesk::net::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct TcpLayer::State {
  explicit State(socket_type* s) : sock(s) {}
  socket_type* sock;    // the layer's own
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
void FinishOp(OpPtr op, const error_code& ec, std::size_t n, bool post) {
  asio::any_io_executor ex = op->ex;
  auto call = [op = std::move(op), ec, n]() mutable { op.release()->Run(ec, n); };
  if (post) {
    asio::post(ex, std::move(call));
  } else {
    asio::dispatch(ex, std::move(call));
  }
}

void TcpLayer::Send(std::string&& bytes, std::size_t report, OpPtr op) {
  State& s = *s_;
  const std::size_t n = bytes.size();
  if (report == 0) report = n;
  if (s.error || n == 0) {
    FinishOp(std::move(op), s.error, s.error ? 0 : report, /*post=*/true);
    return;
  }
  if (s.out.empty()) {
    s.out = std::move(bytes);
  } else {
    s.out.append(bytes);
  }
  s.queued += n;
  if (s.corked) {
    FinishOp(std::move(op), error_code{}, report, /*post=*/true);
    return;
  }
  op->upto = s.queued;
  op->n = report;
  s.waiters.push_back(std::move(op));
  kick(s);
}

void TcpLayer::uncork(OpPtr op) {
  State& s = *s_;
  s.corked = false;
  if (s.error || s.sent == s.queued) {
    FinishOp(std::move(op), s.error, 0, /*post=*/true);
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
    FinishOp(std::move(op), ec, n, /*post=*/false);
  }
}

}  // namespace vesk::net::detail
