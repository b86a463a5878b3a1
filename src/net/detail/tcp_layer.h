#pragma once
// The TCP socket under the TLS layer, on its sending side: the TLS layer
// hands it each write's records. Between Cork and Uncork it gathers them
// and sends them in one write when uncorked, so that a WebSocket message
// written in parts leaves in one send. A write made while corked completes
// as soon as it is taken; its bytes are on the socket only once Uncork's
// handler runs, which reports any failure of the send. Writes made while
// not corked complete when the socket has taken their bytes. Bytes leave in
// the order they were written either way. The TLS layer reads the socket
// itself.
//
// Used on its connection's strand only, like the stream above it; the layer
// must outlive its pending operations, as an Asio socket must. Internal:
// includes Asio.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "net/detail/op.h"

namespace vesk::net::detail {

class TcpLayer {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;
  using error_code = boost::system::error_code;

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

  // Takes the first non-empty buffer only, as a write_some may.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    const auto b = FirstBuffer<boost::asio::const_buffer>(buffers);
    Send(std::string(static_cast<const char*>(b.data()), b.size()), 0,
         WrapOp(std::forward<Handler>(handler), sock_.get_executor()));
  }

  // Takes `bytes` (copied, or moved in whole when nothing else waits to be
  // sent) before it returns. op completes with (error, 0), or with (no
  // error, `report`; the size of `bytes` when 0), as async_write_some's
  // handler does.
  void Send(std::string&& bytes, std::size_t report, OpPtr op);

  // Writes from now on are held until Uncork.
  void Cork();

  // Sends what was held; handler(error_code) runs once every byte written so
  // far has gone to the socket, or a send failed.
  template <class Handler>
  void Uncork(Handler&& handler) {
    uncork(WrapOp(
        [h = std::forward<Handler>(handler)](const error_code& ec, std::size_t) mutable { h(ec); },
        sock_.get_executor()));
  }

 private:
  void uncork(OpPtr op);

  struct State;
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
