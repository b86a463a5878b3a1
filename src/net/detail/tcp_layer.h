#pragma once
// The TCP socket under a TLS stream. The TLS layer hands its socket one
// record at a time, each way, in buffers of about 17 KiB: on its own that
// costs a system call per record, and a 44 KiB WebSocket frame leaves in
// three sends. While the peer sends in bulk this layer reads up to
// kReadAhead bytes per call and serves the TLS layer from them; and between
// Cork and Uncork it gathers what is written and sends it in one write when
// uncorked. A write made while corked completes as soon as it is taken; its
// bytes are on the socket only once Uncork's handler runs, which reports any
// failure of the send. Writes made while not corked complete when the socket
// has taken their bytes. Bytes leave in the order they were written either
// way.
//
// Each operation's handler is wrapped once at the entry and the layer's own
// code is compiled once, not again for every operation type of the streams
// above it.
//
// Used on its connection's strand only, like the stream above it; the layer
// must outlive its pending operations, as an Asio socket must. Internal:
// includes Asio and Beast.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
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

  explicit TcpLayer(socket_type&& sock);
  // Moved only while no operation is pending; the moved-from layer keeps a
  // closed socket, as a moved-from socket is.
  TcpLayer(TcpLayer&& other) noexcept;
  TcpLayer& operator=(TcpLayer&&) = delete;
  ~TcpLayer();

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  socket_type& next_layer() { return sock_; }
  const socket_type& next_layer() const { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

  // Reads into the first non-empty buffer only, as a read_some may.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    readSome(first<boost::asio::mutable_buffer>(buffers), wrap(std::forward<Handler>(handler)));
  }

  // Takes the first non-empty buffer only, as a write_some may.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    writeSome(first<boost::asio::const_buffer>(buffers), wrap(std::forward<Handler>(handler)));
  }

  // A WebSocket's teardown ends TCP under the TLS layer's own close.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TcpLayer& layer, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, layer.next_layer(),
                                            std::forward<Handler>(handler));
  }

  // Writes from now on are held until Uncork.
  void Cork();

  // Sends what was held; handler(error_code) runs once every byte written so
  // far has gone to the socket, or a send failed.
  template <class Handler>
  void Uncork(Handler&& handler) {
    uncork(wrap([h = std::forward<Handler>(handler)](const error_code& ec, std::size_t) mutable {
      h(ec);
    }));
  }

 private:
  // A pending operation: its handler, called on the handler's executor.
  struct Op {
    explicit Op(executor_type e) : ex(std::move(e)) {}
    virtual ~Op() = default;
    // Frees the operation, then calls its handler.
    virtual void Run(const error_code& ec, std::size_t n) = 0;
    executor_type ex;
    std::uint64_t upto = 0;  // a write's: done once this many bytes were sent
    std::size_t n = 0;       // a write's size
  };
  using OpPtr = std::unique_ptr<Op>;

  template <class Handler>
  struct OpOf final : Op {
    OpOf(Handler&& h, executor_type e) : Op(std::move(e)), handler(std::move(h)) {}
    void Run(const error_code& ec, std::size_t n) override {
      Handler h(std::move(handler));
      delete this;
      h(ec, n);
    }
    Handler handler;
  };

  template <class Handler>
  OpPtr wrap(Handler&& handler) {
    using H = std::decay_t<Handler>;
    executor_type ex = boost::asio::get_associated_executor(handler, sock_.get_executor());
    return OpPtr(new OpOf<H>(H(std::forward<Handler>(handler)), std::move(ex)));
  }

  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  void readSome(boost::asio::mutable_buffer into, OpPtr op);
  void writeSome(boost::asio::const_buffer from, OpPtr op);
  void uncork(OpPtr op);

  struct State;
  // Calls op's handler on its executor: posted when the operation has just
  // been started, else dispatched (it then runs inside a completion).
  static void finish(OpPtr op, const error_code& ec, std::size_t n, bool post);
  static void kick(State& s);
  static void sent(State& s, const error_code& ec);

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

// Writes one WebSocket message with its TLS records sent together once the
// message is whole. handler(ec, n) runs when the message is on the socket or
// failed; a send that failed under the WebSocket reports n = 0.
template <class Ws, class Handler>
void AsyncWriteMessage(Ws& ws, boost::asio::const_buffer data, Handler&& handler) {
  TcpLayer* layer = TcpLayerOf(ws);
  if (layer == nullptr) {
    ws.async_write(data, std::forward<Handler>(handler));
    return;
  }
  layer->Cork();
  ws.async_write(data, [layer, h = std::forward<Handler>(handler)](
                           const boost::system::error_code& ec, std::size_t n) mutable {
    layer->Uncork([h = std::move(h), ec, n](const boost::system::error_code& sendError) mutable {
      if (sendError) {
        h(sendError, std::size_t{0});
      } else {
        h(ec, n);
      }
    });
  });
}

}  // namespace vesk::net::detail
