// The I/O thread, connection establishment (resolve, connect, proxy tunnel,
// TLS) and TLS contexts.
#include "net/detail/core.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/detail/trust.h"
#include "platform/host.h"
#include "util/codec.h"
#include "util/format.h"

namespace vesk::net::detail {
namespace http = boost::beast::http;

namespace {

constexpr unsigned kMaxIoThreads = 4;
// Set by SetIoThreads before the pool starts; zero: one per core.
std::atomic<unsigned> requestedIoThreads{0};

// A handler that throws has broken a step whose caller may be blocked on it:
// end the process with the reason rather than leave that caller waiting.
[[noreturn]] void handlerFailed(const char* what) {
  std::fprintf(stderr, "vesk: internal error: an I/O handler failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The I/O threads and their owner: one I/O context per thread, one thread
// per core (at most kMaxIoThreads). A connection's strand belongs to one
// context, so its handlers always run on the same thread and hand nothing
// over between threads; the two ends of a loopback connection, or several
// connections, still proceed in parallel on their own threads.
class IoPool {
 public:
  IoPool() {
    count_ = threadCount();
    for (unsigned i = 0; i < count_; ++i) {
      contexts_[i] = new asio::io_context(1);
      work_.push_back(asio::make_work_guard(*contexts_[i]));
    }
    for (unsigned i = 0; i < count_; ++i) {
      threads_.emplace_back([ctx = contexts_[i]] {
        try {
          ctx->run();
        } catch (const std::exception& e) {
          handlerFailed(e.what());
        } catch (...) {
          handlerFailed("unknown exception");
        }
      });
    }
  }

  // Stops and joins the threads when the process ends, so that no handler
  // runs while static objects and OpenSSL are torn down. The contexts are
  // left alive: a thread that outlives main may still hold a step on one.
  ~IoPool() {
    work_.clear();
    for (unsigned i = 0; i < count_; ++i) contexts_[i]->stop();
    threads_.clear();
  }

  unsigned Size() const { return count_; }
  asio::io_context& Context(unsigned i) { return *contexts_[i % count_]; }
  // Round robin, for callers that do not place their connections.
  asio::io_context& Next() { return Context(next_.fetch_add(1, std::memory_order_relaxed)); }

 private:
  static unsigned threadCount() {
    if (unsigned n = requestedIoThreads.load(); n != 0) return n;
    return std::min(platform::UsableCpus(), kMaxIoThreads);
  }

  // Never deleted, see the destructor; held in the object itself rather than
  // in a heap block, so that they stay reachable after it is destroyed.
  std::array<asio::io_context*, kMaxIoThreads> contexts_{};
  unsigned count_ = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
  std::atomic<unsigned> next_{0};
};

IoPool& Pool() {
  static IoPool* pool = [] {
    // Initialised before the pool exists, and without OpenSSL's clean-up at
    // exit: freeing its tables as the process ends costs every short-lived
    // console command time and gives nothing back, and no handler can then
    // meet a torn-down OpenSSL while the pool's threads are being joined.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    static IoPool owner;
    return &owner;
  }();
  return *pool;
}

}  // namespace

}  // namespace vesk::net::detail

namespace vesk::net {
void SetIoThreads(unsigned n) { detail::requestedIoThreads = std::min(n, detail::kMaxIoThreads); }
}  // namespace vesk::net

namespace vesk::net::detail {

unsigned IoContexts() { return Pool().Size(); }
Strand NewStrand() { return asio::make_strand(Pool().Next()); }
Strand NewStrand(unsigned context) { return asio::make_strand(Pool().Context(context)); }

util::Error StepError(std::string_view what, const StepResult& r) {
  if (r.timed_out) {
    return util::Wrap(ErrTimeout, what);
  }
  return util::Errorf("%s: %s", what, r.ec.message());
}

std::string StatusLine(unsigned code, std::string_view reason) {
  std::string line = std::to_string(code);
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(code));
  if (!reason.empty()) line += " " + std::string(reason);
  return line;
}

namespace {

util::Result<tcp::resolver::results_type> resolve(const Strand& strand, const std::string& host,
                                                  std::uint16_t port, Clock::time_point deadline) {
  // getaddrinfo cannot be interrupted, so a timed-out lookup is abandoned
  // rather than waited for; the state it writes to is shared.
  struct State {
    explicit State(const Strand& s) : resolver(s), timer(s) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::promise<std::pair<error_code, tcp::resolver::results_type>> result;
    bool done = false;
  };
  // An address needs no lookup: asio would start its resolver thread and
  // call getaddrinfo for it all the same.
  error_code notIp;
  const auto ip = asio::ip::make_address(host, notIp);
  if (!notIp) {
    return tcp::resolver::results_type::create(tcp::endpoint(ip, port), host, std::to_string(port));
  }
  auto st = std::make_shared<State>(strand);
  auto fut = st->result.get_future();
  asio::post(strand, [st, host, port, deadline] {
    if (HasDeadline(deadline)) {
      st->timer.expires_at(deadline);
      st->timer.async_wait([st](const error_code& ec) {
        if (ec || st->done) return;
        st->done = true;
        st->resolver.cancel();
        st->result.set_value({asio::error::timed_out, {}});
      });
    }
    st->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                               [st](const error_code& ec, tcp::resolver::results_type results) {
                                 if (st->done) return;
                                 st->done = true;
                                 st->timer.cancel();
                                 st->result.set_value({ec, std::move(results)});
                               });
  });
  auto [ec, results] = fut.get();
  if (ec == asio::error::timed_out) {
    return util::Wrap(ErrTimeout, "lookup " + host);
  }
  if (ec) return util::Errorf("lookup %s: %s", host, ec.message());
  return results;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = util::HexDecode(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string basicAuth(const Url& proxy) {
  if (proxy.userinfo.empty()) return "";
  return "Basic " + util::Base64Encode(percentDecode(proxy.userinfo));
}

util::Result<std::shared_ptr<ssl::context>> clientContext(const std::string& extraPem) {
  static std::mutex mu;  // guards cache
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(extraPem); it != cache.end()) return it->second;
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return util::Errorf("tls: %s", e.what());
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (auto st = UseSystemRoots(ctx->native_handle()); !st) return st.error();
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!extraPem.empty()) {
    ctx->add_certificate_authority(asio::buffer(extraPem), ec);
    if (ec) return util::Errorf("tls: extra CA: %s", ec.message());
  }
  cache[extraPem] = ctx;
  return ctx;
}

// CONNECT host:port through the proxy; the answer is read as a header-only
// response, since a tunnel's 2xx has no body.
util::Status connectTunnel(Conn& conn, const Url& proxy, const Url& target,
                           Clock::time_point deadline) {
  http::request<http::empty_body> req{http::verb::connect, target.Authority(), 11};
  req.set(http::field::host, target.Authority());
  if (auto auth = basicAuth(proxy); !auth.empty()) req.set(http::field::proxy_authorization, auth);
  auto close = [&conn] { conn.CloseSocket(); };
  const std::string what = "proxy CONNECT " + proxy.Authority();
  StepResult r = RunStep(
      conn.strand, deadline,
      [&](auto done) {
        http::async_write(conn.sock, req, [done](const error_code& ec, std::size_t) { done(ec); });
      },
      close);
  if (r.ec || r.timed_out) return StepError(what, r);
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  r = RunStep(
      conn.strand, deadline,
      [&](auto done) {
        http::async_read_header(conn.sock, buf, parser,
                                [done](const error_code& ec, std::size_t) { done(ec); });
      },
      close);
  if (r.ec || r.timed_out) return StepError(what, r);
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    return util::Errorf("%s: %s", what, StatusLine(res.result_int(), res.reason()));
  }
  return util::Ok();
}

}  // namespace

util::Result<std::unique_ptr<Conn>> Establish(const Url& target, const TransportOptions& options,
                                              Clock::time_point deadline, bool* absolute_form,
                                              std::string* proxy_auth) {
  if (absolute_form) *absolute_form = false;
  const ProxyConfig pc = options.proxy ? *options.proxy : ProxyConfigFromEnvironment();
  auto proxy = ProxyFor(pc, target);
  if (!proxy) return proxy.error();
  const Url& hop = *proxy ? **proxy : target;

  auto conn = std::make_unique<Conn>(NewStrand());
  const Clock::time_point connectBy = Earlier(deadline, After(options.connect_timeout));
  auto endpoints = resolve(conn->strand, hop.host, hop.port, connectBy);
  if (!endpoints) return endpoints.error();
  StepResult r = RunStep(
      conn->strand, connectBy,
      [&](auto done) {
        asio::async_connect(conn->sock, *endpoints,
                            [done](const error_code& ec, const tcp::endpoint&) { done(ec); });
      },
      [&] { conn->CloseSocket(); });
  if (r.ec || r.timed_out) return StepError("connect " + hop.Authority(), r);
  error_code ignored;
  conn->sock.set_option(tcp::no_delay(true), ignored);

  if (*proxy) {
    if (target.Secure() || target.scheme == "ws") {
      if (auto st = connectTunnel(*conn, hop, target, deadline); !st) return st.error();
    } else {
      if (absolute_form) *absolute_form = true;
      if (proxy_auth) *proxy_auth = basicAuth(hop);
    }
  }

  if (target.Secure()) {
    auto ctx = clientContext(options.extra_ca_pem);
    if (!ctx) return ctx.error();
    conn->ctx = *ctx;
    conn->tls = std::make_unique<TlsStream>(std::move(conn->sock), **ctx);
    SSL* ssl = conn->tls->native_handle();
    error_code notIp;
    asio::ip::make_address(target.host, notIp);
    if (notIp) {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set1_host(ssl, target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    }
    r = RunStep(
        conn->strand, Earlier(deadline, After(options.tls_handshake_timeout)),
        [&](auto done) {
          conn->tls->async_handshake(ssl::stream_base::client,
                                     [done](const error_code& ec) { done(ec); });
        },
        [&] { conn->CloseSocket(); });
    if (r.timed_out) return StepError("tls handshake", r);
    if (r.ec) {
      std::string msg = r.ec.message();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) msg += util::Sprintf(" (%s)", X509_verify_cert_error_string(verify));
      return util::Errorf("tls handshake with %s: %s", target.host, msg);
    }
  }
  return conn;
}

util::Result<std::shared_ptr<ssl::context>> ServerContext(const ServerTls& tls) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return util::Errorf("tls: %s", e.what());
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(tls.cert_chain_pem), ec);
  if (ec) return util::Errorf("tls: server certificate: %s", ec.message());
  ctx->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem, ec);
  if (ec) return util::Errorf("tls: server key: %s", ec.message());
  return ctx;
}

util::Status ServerHandshake(Conn& conn, const std::shared_ptr<ssl::context>& ctx,
                             Clock::time_point deadline) {
  conn.ctx = ctx;
  conn.tls = std::make_unique<TlsStream>(std::move(conn.sock), *ctx);
  StepResult r = RunStep(
      conn.strand, deadline,
      [&](auto done) {
        conn.tls->async_handshake(ssl::stream_base::server,
                                  [done](const error_code& ec) { done(ec); });
      },
      [&] { conn.CloseSocket(); });
  if (r.ec || r.timed_out) return StepError("tls handshake", r);
  return util::Ok();
}

}  // namespace vesk::net::detail
