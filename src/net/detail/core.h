#pragma once
// The asynchronous core shared by the client and server translation units:
// a pool of background I/O threads, a strand per connection (so that a
// connection's handlers never run at once), and blocking steps that post to
// it. A step's deadline timer closes the socket when it fires,
// which makes the pending operation complete, so a blocking caller never
// waits past its deadline. Internal: includes Asio, Beast and OpenSSL.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/detail/tls_layer.h"
#include "net/tls.h"
#include "net/transport.h"
#include "net/url.h"
#include "util/error.h"

namespace vesk::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::beast::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using TlsStream = TlsLayer;

// The process-wide I/O contexts, one per I/O thread (a thread per core, at
// most four), started on first use and joined when the process ends. Every
// handler runs through a strand, and a strand's handlers run on its
// context's one thread; a handler that throws ends the process with its
// reason.
unsigned IoContexts();
// A strand on the next context in turn, or on context `context` (taken
// modulo IoContexts()), for a caller that spreads its connections itself.
Strand NewStrand();
Strand NewStrand(unsigned context);

// Clock::time_point{} means "no deadline".
inline bool HasDeadline(Clock::time_point d) { return d != Clock::time_point{}; }
inline Clock::time_point Earlier(Clock::time_point a, Clock::time_point b) {
  if (!HasDeadline(a)) return b;
  if (!HasDeadline(b)) return a;
  return a < b ? a : b;
}
inline Clock::time_point After(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point{};
}

struct StepResult {
  error_code ec;
  bool timed_out = false;
};

// Runs start(done) on the strand and waits until done(ec) is called. When the
// deadline passes first, on_timeout runs on the strand and must make the
// operation complete (normally by closing the socket); the step then reports
// timed_out whatever the operation's own outcome. Must not be called on an
// I/O thread.
template <class Start, class OnTimeout>
StepResult RunStep(const Strand& strand, Clock::time_point deadline, Start start,
                   OnTimeout on_timeout) {
  struct State {
    explicit State(const Strand& s) : timer(s) {}
    asio::steady_timer timer;
    std::promise<error_code> done;
    bool fired = false;     // strand only, read after the future
    bool finished = false;  // strand only
  };
  auto st = std::make_shared<State>(strand);
  auto fut = st->done.get_future();
  asio::post(strand, [st, deadline, start = std::move(start),
                      on_timeout = std::move(on_timeout)]() mutable {
    if (HasDeadline(deadline)) {
      st->timer.expires_at(deadline);
      st->timer.async_wait([st, on_timeout](const error_code& ec) mutable {
        if (ec || st->finished) return;
        st->fired = true;
        on_timeout();
      });
    }
    start([st](const error_code& ec) {
      st->finished = true;
      st->timer.cancel();
      st->done.set_value(ec);
    });
  });
  StepResult r;
  r.ec = fut.get();
  r.timed_out = st->fired;
  return r;
}

// A connected byte stream: a TCP socket, with TLS over it when `tls` is set
// (the socket then lives inside `tls`).
struct Conn {
  explicit Conn(Strand s) : strand(std::move(s)), sock(strand) {}
  Strand strand;
  tcp::socket sock;
  std::shared_ptr<ssl::context> ctx;
  std::unique_ptr<TlsStream> tls;

  tcp::socket& Lowest() { return tls ? tls->next_layer().next_layer() : sock; }
  // Strand only.
  void CloseSocket() {
    error_code ignored;
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }
};

// Calls f with the connection's outermost stream: TLS when there is one.
template <class F>
void WithStream(Conn& c, F&& f) {
  if (c.tls) {
    f(*c.tls);
  } else {
    f(c.sock);
  }
}

// Resolves, connects (directly or through the environment's proxy, with a
// CONNECT tunnel for TLS and WebSocket targets), and runs the TLS handshake
// for https/wss. `absolute_form` is set when the caller must send a plain
// http request in absolute form to the proxy; `proxy_auth` then holds the
// Proxy-Authorization value (or is empty).
util::Result<std::unique_ptr<Conn>> Establish(const Url& target, const TransportOptions& options,
                                              Clock::time_point deadline, bool* absolute_form,
                                              std::string* proxy_auth);

// "what: <error>", wrapping ErrTimeout when the step timed out.
util::Error StepError(std::string_view what, const StepResult& r);

// "403 Forbidden"; the standard reason phrase when the peer sent none.
std::string StatusLine(unsigned code, std::string_view reason);

// A TLS server context from PEM material.
util::Result<std::shared_ptr<ssl::context>> ServerContext(const ServerTls& tls);

// Server side: a TLS handshake on an accepted connection.
util::Status ServerHandshake(Conn& conn, const std::shared_ptr<ssl::context>& ctx,
                             Clock::time_point deadline);

}  // namespace vesk::net::detail
