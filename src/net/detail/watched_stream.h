#pragma once
// The stream under a WebSocket, client or server half: passed through
// unchanged except that the start of a teardown is reported. After a close
// frame, or a frame that fails the connection, Beast waits for the peer to
// end TCP (or TLS), which a peer may never do; the connection bounds that
// wait by kCloseTimeout. Internal: includes Beast.

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <functional>
#include <utility>

namespace vesk::net::detail {

// How long the closing handshake and teardown may wait for the peer.
inline constexpr std::chrono::seconds kCloseTimeout{5};

template <class Next>
class Watched {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // on_teardown runs on the connection's strand when a teardown starts.
  Watched(Next&& next, std::function<void()> on_teardown)
      : next_(std::move(next)), on_teardown_(std::move(on_teardown)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class Buffers, class Handler>
  decltype(auto) async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  decltype(auto) async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Watched& s, Handler&& handler) {
    if (s.on_teardown_) s.on_teardown_();
    using boost::beast::websocket::async_teardown;  // TCP sockets; TLS layers by ADL
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::function<void()> on_teardown_;
};

}  // namespace vesk::net::detail
