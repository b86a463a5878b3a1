#pragma once
// The TCP socket under a TLS stream. The TLS layer hands its socket one
// record at a time, each way, in buffers of about 17 KiB: on its own that
// costs a system call per record, and a 44 KiB WebSocket frame leaves in
// three sends. While the peer sends in bulk this layer reads up to
// kReadAhead bytes per call and serves the TLS layer from them; and between
// Cork and Uncork it gathers what is
// written and sends it in one write when uncorked. A write made while corked
// completes as soon as it is taken; its bytes are on the socket only once
// Uncork's handler runs, which reports any failure of the send. Writes made
// while not corked complete when the socket has taken their bytes. Bytes
// leave in the order they were written either way.
//
// Used on its connection's strand only, like the stream above it; the layer
// must outlive its pending operations, as an Asio socket must. Internal:
// includes Asio and Beast.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk::net::detail {

class TcpLayer {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;
  using error_code = boost::system::error_code;

  // Bytes asked of the socket per read: one call takes in a whole stream
  // frame's records.
  static constexpr std::size_t kReadAhead = 64 * 1024;

  explicit TcpLayer(socket_type&& sock)
      : sock_(std::move(sock)), s_(std::make_unique<State>(&sock_)) {}
  // Moved only while no operation is pending; the moved-from layer keeps a
  // closed socket, as a moved-from socket is.
  TcpLayer(TcpLayer&& other) noexcept : sock_(std::move(other.sock_)), s_(std::move(other.s_)) {
    if (s_) s_->sock = &sock_;
  }
  TcpLayer& operator=(TcpLayer&&) = delete;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  socket_type& next_layer() { return sock_; }
  const socket_type& next_layer() const { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    State& s = *s_;
    const std::size_t want = asio::buffer_size(buffers);
    if (want == 0 || s.inBegin < s.inEnd) {
      const std::size_t n =
          asio::buffer_copy(buffers, asio::buffer(s.in.get() + s.inBegin, s.inEnd - s.inBegin));
      s.inBegin += n;
      complete(s.sock->get_executor(), std::forward<Handler>(handler), error_code{}, n,
               /*post=*/true);
      return;
    }
    auto ex = asio::get_associated_executor(handler, s.sock->get_executor());
    // Read ahead only while the peer sends in bulk (the last read filled its
    // buffer): an idle connection's pending read then holds no buffer of
    // its own.
    if (!s.bulk) {
      s.in.reset();
      s.sock->async_read_some(
          buffers, asio::bind_executor(ex, [st = &s, want, h = std::forward<Handler>(handler)](
                                               const error_code& ec, std::size_t got) mutable {
            st->bulk = got == want;
            complete(st->sock->get_executor(), std::move(h), ec, got, /*post=*/false);
          }));
      return;
    }
    if (!s.in) s.in.reset(new char[kReadAhead]);
    s.sock->async_read_some(
        asio::buffer(s.in.get(), kReadAhead),
        asio::bind_executor(ex, [st = &s, buffers, h = std::forward<Handler>(handler)](
                                    const error_code& ec, std::size_t got) mutable {
          st->bulk = got == kReadAhead;
          st->inEnd = got;
          const std::size_t n = asio::buffer_copy(buffers, asio::buffer(st->in.get(), got));
          st->inBegin = n;
          // Bytes that arrived are delivered; an error that came with them
          // shows on the next read.
          complete(st->sock->get_executor(), std::move(h), n > 0 ? error_code{} : ec, n,
                   /*post=*/false);
        }));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    State& s = *s_;
    const std::size_t n = asio::buffer_size(buffers);
    if (s.error || n == 0) {
      complete(s.sock->get_executor(), std::forward<Handler>(handler), s.error, 0, /*post=*/true);
      return;
    }
    const std::size_t at = s.out.size();
    s.out.resize(at + n);
    asio::buffer_copy(asio::buffer(s.out.data() + at, n), buffers);
    s.queued += n;
    if (s.corked) {
      complete(s.sock->get_executor(), std::forward<Handler>(handler), error_code{}, n,
               /*post=*/true);
      return;
    }
    wait(s, s.queued,
         [ex = s.sock->get_executor(), n, h = std::forward<Handler>(handler)](
             const error_code& ec) mutable { complete(ex, std::move(h), ec, ec ? 0 : n, false); });
  }

  // A WebSocket's teardown ends TCP under the TLS layer's own close.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TcpLayer& layer, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, layer.next_layer(),
                                            std::forward<Handler>(handler));
  }

  // Writes from now on are held until Uncork.
  void Cork() { s_->corked = true; }

  // Sends what was held; handler(error_code) runs once every byte written so
  // far has gone to the socket, or a send failed.
  template <class Handler>
  void Uncork(Handler&& handler) {
    State& s = *s_;
    s.corked = false;
    if (s.error || s.sent == s.queued) {
      boost::asio::post(s.sock->get_executor(),
                        [h = std::forward<Handler>(handler), ec = s.error]() mutable { h(ec); });
      return;
    }
    wait(s, s.queued, std::forward<Handler>(handler));
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Done(const error_code& ec) = 0;
    std::uint64_t upto = 0;  // done once this many bytes were sent
  };
  template <class F>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(F&& f) : f(std::move(f)) {}
    void Done(const error_code& ec) override { f(ec); }
    F f;
  };

  struct State {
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
    std::uint64_t queued = 0;  // bytes written so far
    std::uint64_t sent = 0;    // of those, the bytes the socket took
    error_code error;          // the first failed send; every later write fails with it
    std::deque<std::unique_ptr<Waiter>> waiters;  // in order of upto
  };

  // Calls handler(ec, n) on its executor: posted when the operation has just
  // been started, else dispatched (it then runs inside a completion).
  // Takes the socket's executor, not the layer: a handler may end the
  // connection, and the layer with it, on another thread.
  template <class Handler>
  static void complete(const executor_type& fallback, Handler&& handler, const error_code& ec,
                       std::size_t n, bool post) {
    auto ex = boost::asio::get_associated_executor(handler, fallback);
    auto call = [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); };
    if (post) {
      boost::asio::post(ex, std::move(call));
    } else {
      boost::asio::dispatch(ex, std::move(call));
    }
  }

  template <class F>
  static void wait(State& s, std::uint64_t upto, F&& f) {
    auto w = std::make_unique<WaiterOf<std::decay_t<F>>>(std::forward<F>(f));
    w->upto = upto;
    s.waiters.push_back(std::move(w));
    kick(s);
  }

  // Starts a send of everything written so far, unless one is under way or
  // nothing waits for it yet (held bytes with no waiter stay corked).
  static void kick(State& s) {
    if (s.writing || s.out.empty() || s.waiters.empty()) return;
    s.writing = true;
    s.sending.swap(s.out);
    boost::asio::async_write(*s.sock, boost::asio::buffer(s.sending),
                             [st = &s](const error_code& ec, std::size_t) { sent(*st, ec); });
  }

  // The layer is settled before any waiter runs, and not touched after:
  // a waiter's handler may end the connection.
  static void sent(State& s, const error_code& ec) {
    s.writing = false;
    std::deque<std::unique_ptr<Waiter>> ready;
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
    for (auto& w : ready) w->Done(ec);
  }

  socket_type sock_;
  std::unique_ptr<State> s_;
};

// The TcpLayer at the bottom of a stack of streams (each reaching the next
// through next_layer()), or null when the stack ends in a plain socket.
template <class Stream>
TcpLayer* TcpLayerOf(Stream& s) {
  if constexpr (std::is_same_v<Stream, TcpLayer>) {
    return &s;
  } else if constexpr (requires { s.next_layer(); }) {
    return TcpLayerOf(s.next_layer());
  } else {
    return nullptr;
  }
}

}  // namespace vesk::net::detail
