// The server: accepting on the I/O threads, each connection served on a
// thread of its own through the same blocking steps as the clients.
#include "net/server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/detail/core.h"
#include "net/detail/ws_accept.h"
#include "util/format.h"

namespace vesk::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using detail::Conn;
using detail::withStream;
using detail::error_code;
using detail::Strand;
using detail::tcp;

bool headerHasToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string v = *value;
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return v.find(token) != std::string::npos;
}

template <class H>
const H* match(const std::vector<std::pair<std::string, H>>& routes, const std::string& path) {
  const H* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes) {
    const bool prefix = !pattern.empty() && pattern.back() == '/';
    const bool ok = prefix ? path.compare(0, pattern.size(), pattern) == 0 : path == pattern;
    if (ok && (best == nullptr || pattern.size() > bestLen)) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  return best;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerOptions o) : options(std::move(o)), strand(detail::NewStrand()) {}

  ServerOptions options;
  std::vector<std::pair<std::string, HttpHandler>> routes;
  std::vector<std::pair<std::string, WebSocketHandler>> wsRoutes;
  std::shared_ptr<detail::ssl::context> ctx;
  Strand strand;  // the acceptor's
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  std::mutex mu;  // guards closers, nextId, active, stopping
  std::condition_variable idle;
  std::map<std::uint64_t, std::function<void()>> closers;  // called under mu
  std::uint64_t nextId = 0;
  int active = 0;
  bool stopping = false;

  void accept() {
    auto self = shared_from_this();
    Strand connStrand = detail::NewStrand();
    acceptor->async_accept(connStrand, [self, connStrand](const error_code& ec, tcp::socket sock) {
      if (!self->acceptor->is_open()) return;
      if (!ec) {
        std::uint64_t id;
        {
          std::lock_guard lock(self->mu);
          if (self->stopping) return;
          id = self->nextId++;
          ++self->active;
        }
        std::thread([self, connStrand, id, s = std::move(sock)]() mutable {
          self->serve(connStrand, std::move(s), id);
          std::lock_guard lock(self->mu);
          self->closers.erase(id);
          --self->active;
          self->idle.notify_all();
        }).detach();
      }
      self->accept();
    });
  }

  // Installs how Stop reaches this connection; closes at once when stopping.
  void setCloser(std::uint64_t id, std::function<void()> closer) {
    std::lock_guard lock(mu);
    if (!closer) {
      closers.erase(id);
      return;
    }
    if (stopping) closer();
    closers[id] = std::move(closer);
  }

  bool writeResponse(Conn& c, const ServerResponse& r, unsigned version, bool keepAlive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    for (const auto& h : r.headers) res.insert(h.name, h.value);
    res.body() = r.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    auto st = detail::RunStep(c.strand, detail::After(options.request_timeout), [&](auto done) {
      withStream(c, [&](auto& s) {
        http::async_write(s, res, [done](const error_code& ec, std::size_t) { done(ec); });
      });
    }, [&c] { c.CloseSocket(); });
    return !st.ec && !st.timed_out;
  }

  void serve(Strand connStrand, tcp::socket sock, std::uint64_t id) {
    auto conn = std::make_shared<Conn>(connStrand);
    conn->sock = std::move(sock);
    std::string remote;
    {
      error_code ec;
      conn->sock.set_option(tcp::no_delay(true), ec);
      auto ep = conn->sock.remote_endpoint(ec);
      if (!ec) {
        remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        remote += ":" + std::to_string(ep.port());
      }
    }
    std::weak_ptr<Conn> weak = conn;
    setCloser(id, [weak] {
      if (auto c = weak.lock()) asio::post(c->strand, [c] { c->CloseSocket(); });
    });
    auto closeNow = [conn] { asio::post(conn->strand, [conn] { conn->CloseSocket(); }); };
    if (ctx) {
      if (!detail::ServerHandshake(*conn, ctx, detail::After(options.request_timeout))) {
        closeNow();
        return;
      }
    }
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.max_body);
      auto r = detail::RunStep(conn->strand, detail::After(options.request_timeout),
                               [&](auto done) {
                                 withStream(*conn, [&](auto& s) {
                                   http::async_read(s, buf, parser,
                                                    [done](const error_code& ec, std::size_t) {
                                                      done(ec);
                                                    });
                                 });
                               },
                               [&] { conn->CloseSocket(); });
      if (r.ec == http::error::body_limit) {
        writeResponse(*conn, {413, {}, "request body too large\n"}, 11, false);
        break;
      }
      if (r.ec || r.timed_out) break;
      auto req = parser.release();
      ServerRequest sr;
      sr.method = std::string(req.method_string());
      sr.target = std::string(req.target());
      for (const auto& f : req) {
        sr.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      sr.body = req.body();
      sr.remote = remote;
      const std::string path = sr.Path();

      const bool upgrade = headerHasToken(FindHeader(sr.headers, "Upgrade"), "websocket") &&
                           headerHasToken(FindHeader(sr.headers, "Connection"), "upgrade");
      if (const WebSocketHandler* route = upgrade ? match(wsRoutes, path) : nullptr) {
        if (route->admit) {
          std::optional<ServerResponse> refusal;
          try {
            refusal = route->admit(sr);
          } catch (const std::exception&) {
            refusal = ServerResponse{500, {}, "internal error\n"};
          }
          if (refusal) {
            writeResponse(*conn, *refusal, req.version(), false);
            break;
          }
        }
        auto ws = detail::AcceptWebSocket(*conn, req, detail::After(options.request_timeout));
        if (!ws) break;
        WebSocket* raw = ws->get();
        setCloser(id, [raw] { raw->Close(); });
        try {
          if (route->serve) route->serve(sr, *raw);
        } catch (const std::exception&) {
          // The connection ends either way.
        }
        setCloser(id, nullptr);
        return;  // the WebSocket closes as it goes out of scope
      }

      ServerResponse resp{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
      if (const HttpHandler* handler = match(routes, path)) {
        try {
          resp = (*handler)(sr);
        } catch (const std::exception&) {
          resp = ServerResponse{500, {}, "internal error\n"};
        }
      }
      bool keep = req.keep_alive();
      {
        std::lock_guard lock(mu);
        keep = keep && !stopping;
      }
      if (!writeResponse(*conn, resp, req.version(), keep) || !keep) break;
    }
    closeNow();
  }
};

Server::Server(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Server::~Server() { Stop(); }

void Server::Handle(std::string pattern, HttpHandler handler) {
  state_->routes.emplace_back(std::move(pattern), std::move(handler));
}

void Server::HandleWebSocket(std::string pattern, WebSocketHandler handler) {
  state_->wsRoutes.emplace_back(std::move(pattern), std::move(handler));
}

util::Status Server::Start() {
  State& s = *state_;
  if (s.acceptor) return util::Errorf("listen: server already started");
  if (s.options.tls.Enabled()) {
    auto ctx = detail::ServerContext(s.options.tls);
    if (!ctx) return ctx.error();
    s.ctx = *ctx;
  }
  error_code ec;
  auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) return util::Errorf("listen: bad address %q: %s", s.options.host, ec.message());
  const tcp::endpoint ep(address, s.options.port);
  auto acceptor = std::make_unique<tcp::acceptor>(s.strand);
  const std::string where = util::Sprintf("listen %s:%d", s.options.host, s.options.port);
  if (acceptor->open(ep.protocol(), ec); ec) return util::Errorf("%s: %s", where, ec.message());
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor->bind(ep, ec); ec) return util::Errorf("%s: %s", where, ec.message());
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return util::Errorf("%s: %s", where, ec.message());
  }
  s.port = acceptor->local_endpoint(ec).port();
  s.acceptor = std::move(acceptor);
  auto self = state_;
  asio::post(s.strand, [self] { self->accept(); });
  return util::Ok();
}

std::uint16_t Server::Port() const { return state_->port; }

std::string Server::BaseUrl(bool websocket) const {
  const bool tls = state_->options.tls.Enabled();
  const char* scheme = websocket ? (tls ? "wss" : "ws") : (tls ? "https" : "http");
  std::string host = state_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return util::Sprintf("%s://%s:%d", scheme, host, state_->port);
}

void Server::Stop() {
  auto self = state_;
  {
    std::lock_guard lock(self->mu);
    if (!self->stopping) {
      self->stopping = true;
      for (auto& [id, close] : self->closers) close();
    }
  }
  if (self->acceptor) {
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    asio::post(self->strand, [self, closed] {
      error_code ignored;
      self->acceptor->close(ignored);
      closed->set_value();
    });
    fut.wait();
  }
  std::unique_lock lock(self->mu);
  self->idle.wait(lock, [&] { return self->active == 0; });
}

}  // namespace vesk::net
