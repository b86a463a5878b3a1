#pragma once
// TLS over a TcpLayer, in place of Asio's TLS stream. Asio's hands OpenSSL
// one record of at most 17 KiB per read, and every record read costs a pass
// through the I/O loop (and a system call); a 44 KiB WebSocket frame took
// three. This layer takes everything the socket has (up to kReadAhead bytes
// per system call) and decrypts as many records as fit the caller's buffer
// in one operation. It reads the socket without waiting, and only while an
// operation needs input; its read buffer is freed once drained, so an idle
// connection holds none. Records go out through the TcpLayer, whose Cork
// and Uncork the WebSocket writers use.
//
// Errors are those Asio's stream gives: OpenSSL's in Asio's ssl category,
// asio::error::eof after the peer's close_notify, and
// asio::ssl::error::stream_truncated for a connection that ended without
// one. Teardown sends close_notify, then ends TCP as a plain socket's does.
//
// Used on its connection's strand only; the layer must outlive its pending
// operations, as an Asio socket must, and is moved only while none is.
// Internal: includes Asio, Beast and OpenSSL.

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "net/detail/op.h"
#include "net/detail/tcp_layer.h"

namespace vesk::net::detail {

class TlsLayer {
 public:
  using next_layer_type = TcpLayer;
  using executor_type = TcpLayer::executor_type;
  using lowest_layer_type = TcpLayer::lowest_layer_type;
  using error_code = boost::system::error_code;

  // Bytes asked of the socket per read: one call takes in a whole stream
  // frame's records.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // Bytes one write takes at most.
  static constexpr std::size_t kWriteChunk = 256 * 1024;

  // Throws boost::system::system_error when OpenSSL cannot make the session.
  TlsLayer(TcpLayer::socket_type&& sock, boost::asio::ssl::context& ctx);
  TlsLayer(TlsLayer&& other) noexcept;
  TlsLayer& operator=(TlsLayer&&) = delete;
  ~TlsLayer();

  SSL* native_handle() noexcept;
  executor_type get_executor() noexcept { return next_.get_executor(); }
  TcpLayer& next_layer() { return next_; }
  const TcpLayer& next_layer() const { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }

  // handler(error_code)
  template <class Handler>
  void async_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler&& handler) {
    handshake(type == boost::asio::ssl::stream_base::client,
              WrapOp([h = std::forward<Handler>(handler)](const error_code& ec,
                                                          std::size_t) mutable { h(ec); },
                     get_executor()));
  }

  // Fills as much of the first non-empty buffer as the records at hand
  // allow; waits for the socket only when none is.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    readSome(FirstBuffer<boost::asio::mutable_buffer>(buffers),
             WrapOp(std::forward<Handler>(handler), get_executor()));
  }

  // Takes the first kGather buffers, up to kWriteChunk bytes in all: a
  // WebSocket frame's header and payload make one write, and a large body
  // is encrypted a piece at a time (async_write loops).
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    Gathered g;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && g.n < kGather; ++it) {
      g.b[g.n++] = boost::asio::const_buffer(*it);
    }
    writeSome(g, WrapOp(std::forward<Handler>(handler), get_executor()));
  }

  struct State;  // tls_layer.cc's

  // A WebSocket's teardown: close_notify, then TCP's.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TlsLayer& layer, Handler&& handler) {
    layer.teardown(role, WrapOp([h = std::forward<Handler>(handler)](
                                    const error_code& ec, std::size_t) mutable { h(ec); },
                                layer.get_executor()));
  }

 private:
  void handshake(bool client, OpPtr op);
  void readSome(boost::asio::mutable_buffer into, OpPtr op);
  static constexpr std::size_t kGather = 8;
  struct Gathered {
    std::array<boost::asio::const_buffer, kGather> b;
    std::size_t n = 0;
  };
  void writeSome(const Gathered& from, OpPtr op);
  void teardown(boost::beast::role_type role, OpPtr op);

  TcpLayer next_;
  std::unique_ptr<State> s_;
};

}  // namespace vesk::net::detail
