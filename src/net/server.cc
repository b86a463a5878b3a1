// The server: every connection is read and written asynchronously on its
// strand; handlers run on a bounded pool of workers, and only the blocking
// WebSocket API takes a thread per connection.
#include "net/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/detail/core.h"
#include "net/detail/watched_stream.h"
#include "net/detail/ws_accept.h"
#include "util/format.h"
#include "util/text.h"

namespace vesk::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::Conn;
using detail::error_code;
using detail::Strand;
using detail::tcp;
using detail::WithStream;
using HttpRequest = http::request<http::string_body>;

// Descriptors ran out: accepting again at once would only fail again, at
// full speed, so it waits this long first.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// The closing handshake of an async WebSocket and its write deadline.
constexpr std::chrono::seconds kWsHandshakeTimeout{5};
constexpr std::chrono::seconds kWsWriteTimeout{30};

bool headerHasToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  return util::AsciiLower(*value).find(token) != std::string::npos;
}

template <class H>
const H* match(const std::vector<std::pair<std::string, H>>& routes, const std::string& path) {
  const H* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes) {
    const bool prefix = !pattern.empty() && pattern.back() == '/';
    const bool ok = prefix ? util::StartsWith(path, pattern) : path == pattern;
    if (ok && (best == nullptr || pattern.size() > bestLen)) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  return best;
}

bool outOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string remoteOf(tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

ServerRequest toServerRequest(const HttpRequest& req, const std::string& remote) {
  ServerRequest sr;
  sr.method = std::string(req.method_string());
  sr.target = std::string(req.target());
  for (const auto& f : req) {
    sr.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  sr.body = req.body();
  sr.remote = remote;
  return sr;
}

std::shared_ptr<http::response<http::string_body>> toResponse(const ServerResponse& r,
                                                              unsigned version, bool keepAlive) {
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(version);
  res->result(static_cast<unsigned>(r.status));
  for (const auto& h : r.headers) res->insert(h.name, h.value);
  res->body() = r.body;
  res->keep_alive(keepAlive);
  res->prepare_payload();
  return res;
}

ServerResponse internalError() { return ServerResponse{500, {}, "internal error\n"}; }

// Threads for handlers and callbacks, started as work arrives (up to a cap)
// and kept until Stop, which runs what was queued and joins them.
class Workers {
 public:
  explicit Workers(std::size_t max) : max_(std::max<std::size_t>(1, max)) {}
  ~Workers() { Stop(); }

  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
  }

  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    threads.clear();  // joins
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A handler's exception ends its own work, not the worker.
      }
      job = nullptr;  // its captures go outside the lock
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;  // guards jobs_, threads_, idle_, stopped_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace

class AsyncWebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual bool Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual void CloseWhenSent() = 0;
  virtual const std::string& Remote() const = 0;
  virtual void HoldReading() = 0;
  virtual void ResumeReading() = 0;
  virtual void WhenQueuedBelow(std::size_t bytes, std::function<void()> fn) = 0;
  virtual std::size_t Queued() const = 0;
};

bool AsyncWebSocket::Send(std::string text) { return impl_->Send(std::move(text)); }
void AsyncWebSocket::Close() { impl_->Close(); }
void AsyncWebSocket::CloseWhenSent() { impl_->CloseWhenSent(); }
const std::string& AsyncWebSocket::Remote() const { return impl_->Remote(); }
void AsyncWebSocket::HoldReading() { impl_->HoldReading(); }
void AsyncWebSocket::ResumeReading() { impl_->ResumeReading(); }
void AsyncWebSocket::WhenQueuedBelow(std::size_t bytes, std::function<void()> fn) {
  impl_->WhenQueuedBelow(bytes, std::move(fn));
}
std::size_t AsyncWebSocket::Queued() const { return impl_->Queued(); }

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerOptions o)
      : options(std::move(o)),
        strand(detail::NewStrand()),
        acceptTimer(strand),
        workers(options.max_workers) {}

  ServerOptions options;
  std::vector<std::pair<std::string, AsyncHttpHandler>> routes;
  std::vector<std::pair<std::string, WebSocketHandler>> wsRoutes;
  std::vector<std::pair<std::string, AsyncWebSocketHandler>> asyncWsRoutes;
  std::shared_ptr<detail::ssl::context> ctx;
  Strand strand;  // the acceptor's
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer acceptTimer;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> acceptFailures{0};
  Workers workers;

  std::mutex mu;  // guards closers, nextId, active, stopping, threads, finished
  std::condition_variable idle;
  std::map<std::uint64_t, std::function<void()>> closers;  // called after mu is released
  std::uint64_t nextId = 0;
  int active = 0;  // connections not yet done
  // Connections not yet done on each I/O context, and where each one is: a
  // new connection goes to the least loaded context, so that an agent's
  // connection and the console connection its stream is relayed to run on
  // two threads.
  std::vector<unsigned> placed = std::vector<unsigned>(detail::IoContexts());
  std::map<std::uint64_t, unsigned> placeOf;
  bool stopping = false;
  std::map<std::uint64_t, std::jthread> threads;  // blocking WebSocket handlers
  std::vector<std::uint64_t> finished;            // threads that have returned

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void accept();
  void startSession(unsigned where, Strand connStrand, tcp::socket sock);

  // The I/O context with the fewest connections. Only the acceptor's strand
  // adds connections, so the choice holds until startSession counts it.
  unsigned place() {
    std::lock_guard lock(mu);
    return static_cast<unsigned>(std::min_element(placed.begin(), placed.end()) - placed.begin());
  }

  // How Stop reaches a connection; runs at once when already stopping.
  void setCloser(std::uint64_t id, std::function<void()> closer) {
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        closers[id] = std::move(closer);
        return;
      }
    }
    closer();
  }

  // Called exactly once per accepted connection, when nothing of it runs.
  void connectionDone(std::uint64_t id) {
    std::lock_guard lock(mu);
    closers.erase(id);
    if (auto it = placeOf.find(id); it != placeOf.end()) {
      --placed[it->second];
      placeOf.erase(it);
    }
    --active;
    idle.notify_all();
  }

  void spawnBlocking(std::uint64_t id, std::function<void()> body) {
    std::vector<std::jthread> reaped;
    std::lock_guard lock(mu);
    for (std::uint64_t done : finished) {
      if (auto it = threads.find(done); it != threads.end()) {
        reaped.push_back(std::move(it->second));
        threads.erase(it);
      }
    }
    finished.clear();
    auto self = shared_from_this();
    threads.emplace(id, std::jthread([self, id, body = std::move(body)] {
                      body();
                      std::lock_guard lock(self->mu);
                      self->finished.push_back(id);
                    }));
    // `reaped` joins (threads that have already returned) after the lock.
  }
};

namespace {

using ServerState = Server::State;

// One async WebSocket connection, over a plain or TLS stream.
template <class S>
class AsyncWs final : public AsyncWebSocket::Impl, public std::enable_shared_from_this<AsyncWs<S>> {
 public:
  AsyncWs(std::shared_ptr<ServerState> server, std::uint64_t id, Strand strand, S&& stream,
          std::shared_ptr<detail::ssl::context> ctx, std::string remote,
          const AsyncWebSocketHandler& route)
      : server_(std::move(server)),
        id_(id),
        strand_(std::move(strand)),
        ctx_(std::move(ctx)),
        ws_(std::move(stream), [this] { boundTeardown(); }),
        wtimer_(strand_),
        ftimer_(strand_),
        teardown_(strand_),
        remote_(std::move(remote)),
        limit_(route.read_limit),
        maxQueued_(route.max_queued) {
    // As on the client: the limit is the read buffer's, so an over-limit
    // message fails the read at once, one byte over included.
    ws_.read_message_max(0);
    if (limit_ != 0) rbuf_.max_size(limit_ + 1);
    ws_.auto_fragment(false);
    // The server's frames go out unmasked and whole, so Beast's write
    // buffer is never used; the smallest one it allows saves 4 KiB a
    // connection.
    ws_.write_buffer_bytes(8);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kWsHandshakeTimeout;
    t.idle_timeout =
        route.idle_timeout.count() > 0
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(route.idle_timeout)
            : websocket::stream_base::none();
    // Without keep-alive pings the idle timer is only re-armed when a read
    // starts, so a peer that pings but sends no message (an idle agent) was
    // dropped at the limit. With them, any frame heard resets it, and a
    // quiet peer is pinged once at half the limit before it is dropped.
    t.keep_alive_pings = true;
    ws_.set_option(t);
  }

  // Strand only. Answers the upgrade, then asks the route for its events on
  // a worker, then starts reading.
  void Accept(std::shared_ptr<HttpRequest> req, const AsyncWebSocketHandler* route,
              ServerRequest sr) {
    auto self = this->shared_from_this();
    server_->setCloser(id_, [weak = std::weak_ptr<AsyncWs>(self)] {
      if (auto s = weak.lock()) s->Close();
    });
    ws_.async_accept(*req, [self, req, route, sr = std::move(sr)](const error_code& ec) mutable {
      if (ec) {
        // Through fail, which reports the connection done exactly once,
        // also when Stop closed it during the upgrade.
        self->fail(util::Errorf("websocket accept: %s", ec.message()));
        return;
      }
      self->delivering_ = true;
      self->server_->workers.Post([self, route, sr = std::move(sr)] {
        WebSocketEvents events;
        if (route->open) events = route->open(sr, std::make_shared<AsyncWebSocket>(self));
        asio::post(self->strand_, [self, events = std::move(events)]() mutable {
          self->events_ = std::move(events);
          self->afterDelivery();
        });
      });
    });
  }

  bool Send(std::string text) override {
    if (closed_ || closing_) return false;
    const std::size_t n = text.size();
    if (queued_.fetch_add(n) + n > maxQueued_) {
      Close();
      return false;
    }
    auto self = this->shared_from_this();
    asio::post(strand_, [self, text = std::move(text)]() mutable {
      if (self->ended_) return;
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->writeNext();
    });
    return true;
  }

  void Close() override {
    closed_ = true;
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->fail(ErrClosed); });
  }

  void CloseWhenSent() override {
    closing_ = true;
    auto self = this->shared_from_this();
    asio::post(strand_, [self] {
      if (!self->ended_ && !self->writing_) self->drained();
    });
  }

  const std::string& Remote() const override { return remote_; }

  std::size_t Queued() const override { return queued_; }

  void HoldReading() override { ++holds_; }

  void ResumeReading() override {
    if (--holds_ != 0) return;
    auto self = this->shared_from_this();
    asio::post(strand_, [self] {
      if (!self->readHeld_ || self->holds_ != 0) return;
      self->readHeld_ = false;
      self->afterDelivery();
    });
  }

  void WhenQueuedBelow(std::size_t bytes, std::function<void()> fn) override {
    auto self = this->shared_from_this();
    asio::post(strand_, [self, bytes, fn = std::move(fn)]() mutable {
      if (self->ended_ || self->queued_ < bytes) {
        fn();
        return;
      }
      self->drainWaiters_.emplace_back(bytes, std::move(fn));
    });
  }

 private:
  // Strand only. Runs the waiters whose level the queue is under (all of
  // them once the connection has ended).
  void wakeDrainWaiters() {
    for (auto it = drainWaiters_.begin(); it != drainWaiters_.end();) {
      if (ended_ || queued_ < it->first) {
        auto fn = std::move(it->second);
        it = drainWaiters_.erase(it);
        fn();
      } else {
        ++it;
      }
    }
  }

  // Strand only. Everything queued is written: send FIN and wait a little
  // for the peer to close its side.
  void drained() {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ignored);
    auto self = this->shared_from_this();
    ftimer_.expires_after(kWsHandshakeTimeout);
    ftimer_.async_wait([self](const error_code& ec) {
      if (!ec) self->fail(ErrClosed);
    });
  }

  // Strand only, as is every member below.
  void readNext() {
    reading_ = true;
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, [self](error_code ec, std::size_t) {
      self->reading_ = false;
      if (!ec && self->limit_ != 0 && self->rbuf_.size() > self->limit_) {
        ec = websocket::error::buffer_overflow;
      }
      if (ec) {
        self->fail(self->readError(ec));
        return;
      }
      if (self->closing_) {  // dropped: the connection is ending
        self->rbuf_.consume(self->rbuf_.size());
        self->readNext();
        return;
      }
      Message m;
      m.binary = !self->ws_.got_text();
      m.data = boost::beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      self->rbuf_.shrink_to_fit();  // an idle connection keeps no buffer
      if (self->events_.quick && self->events_.quick(m)) {
        self->afterDelivery();
        return;
      }
      self->delivering_ = true;
      self->server_->workers.Post([self, m = std::move(m)]() mutable {
        if (self->events_.message) self->events_.message(std::move(m));
        asio::post(self->strand_, [self] { self->afterDelivery(); });
      });
    });
  }

  void afterDelivery() {
    delivering_ = false;
    if (ended_) {
      deliverClosed();
    } else if (holds_ > 0) {
      readHeld_ = true;  // ResumeReading reads on
    } else {
      readNext();
    }
  }

  util::Error readError(const error_code& ec) {
    if (closed_) return ErrClosed;
    if (ec == websocket::error::buffer_overflow) return ErrReadLimit;
    if (ec == boost::beast::error::timeout) return ErrTimeout;
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      return util::Errorf(
          "websocket: close %d%s", static_cast<int>(reason.code),
          reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str()));
    }
    return util::Errorf("websocket read: %s", ec.message());
  }

  void writeNext() {
    writing_ = true;
    auto self = this->shared_from_this();
    // Each frame moves the deadline on; the timer only wakes to look at it,
    // so a frame costs no timer operation of its own.
    wdeadline_ = Clock::now() + kWsWriteTimeout;
    if (!wtimerArmed_) armWriteTimer();
    ws_.text(true);
    // The frame's TLS records leave in one send, once the frame is whole.
    detail::AsyncWriteMessage(ws_, asio::buffer(queue_.front()),
                              [self](const error_code& ec, std::size_t) { self->written(ec); });
  }

  void armWriteTimer() {
    wtimerArmed_ = true;
    wtimer_.expires_at(wdeadline_);
    wtimer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      self->wtimerArmed_ = false;
      if (ec || !self->writing_) return;
      if (Clock::now() < self->wdeadline_) {
        self->armWriteTimer();
        return;
      }
      self->fail(util::Errorf("websocket write: %s", ErrTimeout.message()));
    });
  }

  // Strand only: the frame at the head of the queue was sent, or failed.
  void written(const error_code& ec) {
    queued_ -= queue_.front().size();
    queue_.pop_front();
    if (!drainWaiters_.empty()) wakeDrainWaiters();
    if (ec) {
      fail(util::Errorf("websocket write: %s", ec.message()));
      return;
    }
    if (queue_.empty() || ended_) {
      writing_ = false;
      if (closing_ && !ended_) drained();
    } else {
      writeNext();
    }
  }

  // Ends the connection with err (the first error wins); `closed` is
  // delivered once no read and no delivery is under way.
  void fail(util::Error err) {
    if (!ended_) {
      ended_ = true;
      error_ = std::move(err);
      closed_ = true;
      closeSocket();
      wakeDrainWaiters();
    }
    if (!reading_ && !delivering_) deliverClosed();
  }

  void deliverClosed() {
    if (closedDelivered_) return;
    closedDelivered_ = true;
    auto self = this->shared_from_this();
    server_->workers.Post([self] {
      // Dropping the callbacks here breaks any cycle through their captures.
      WebSocketEvents events = std::move(self->events_);
      if (events.closed) events.closed(self->error_);
      events = {};
      self->server_->connectionDone(self->id_);
    });
  }

  // A closing handshake or a failed connection is being torn down: give the
  // peer detail::kCloseTimeout to end it, then end it here.
  void boundTeardown() {
    auto self = this->shared_from_this();
    teardown_.expires_after(detail::kCloseTimeout);
    teardown_.async_wait([self](const error_code& ec) {
      if (!ec) self->closeSocket();
    });
  }

  void closeSocket() {
    error_code ignored;
    auto& sock = boost::beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    wtimer_.cancel();
    ftimer_.cancel();
    teardown_.cancel();
  }

  std::shared_ptr<ServerState> server_;
  const std::uint64_t id_;
  Strand strand_;
  std::shared_ptr<detail::ssl::context> ctx_;  // outlives the TLS stream
  websocket::stream<detail::Watched<S>, false> ws_;
  asio::steady_timer wtimer_;  // the write deadline, see writeNext
  Clock::time_point wdeadline_{};
  bool wtimerArmed_ = false;
  asio::steady_timer ftimer_;    // the wait for the peer's close after a FIN
  asio::steady_timer teardown_;  // bounds the teardown, see boundTeardown
  boost::beast::flat_buffer rbuf_;
  const std::string remote_;
  const std::size_t limit_;
  const std::size_t maxQueued_;
  std::deque<std::string> queue_;
  WebSocketEvents events_;  // set before the first read, cleared after `closed`
  util::Error error_;
  bool reading_ = false;
  bool writing_ = false;
  bool delivering_ = false;  // a callback runs on a worker
  bool ended_ = false;
  bool closedDelivered_ = false;
  std::atomic<bool> closed_{false};   // Close was called or the connection ended
  std::atomic<bool> closing_{false};  // CloseWhenSent was called
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> holds_{0};  // see HoldReading
  bool readHeld_ = false;      // a read was skipped for a hold
  std::list<std::pair<std::size_t, std::function<void()>>> drainWaiters_;
};

using PlainStream = tcp::socket;
using detail::TlsStream;

class HttpSession;

}  // namespace

struct Reply::State {
  State(std::shared_ptr<HttpSession> s, unsigned v, bool k);
  ~State();
  void send(ServerResponse r);
  std::shared_ptr<HttpSession> session;
  unsigned version;
  bool keepAlive;
  std::atomic<bool> answered{false};
};

namespace {

// One HTTP connection: requests read one after another (keep-alive), each
// handed to a worker, its answer written when the handler replies.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<ServerState> server, std::uint64_t id, Strand strand,
              tcp::socket sock)
      : server_(std::move(server)), id_(id), conn_(std::make_shared<Conn>(strand)), timer_(strand) {
    conn_->sock = std::move(sock);
    error_code ignored;
    conn_->sock.set_option(tcp::no_delay(true), ignored);
    remote_ = remoteOf(conn_->sock);
  }

  // Strand only, as is every member but Respond.
  void Start() {
    auto self = shared_from_this();
    server_->setCloser(id_, [weak = std::weak_ptr<HttpSession>(self), strand = conn_->strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->closeFromStop();
      });
    });
    if (!server_->ctx) {
      read();
      return;
    }
    conn_->ctx = server_->ctx;
    conn_->tls = std::make_unique<TlsStream>(std::move(conn_->sock), *server_->ctx);
    arm();
    conn_->tls->async_handshake(detail::ssl::stream_base::server, [self](const error_code& ec) {
      self->timer_.cancel();
      if (ec) {
        self->finish();
      } else {
        self->read();
      }
    });
  }

  void Respond(const ServerResponse& r, unsigned version, bool keepAlive) {
    if (finished_) return;
    inHandler_ = false;
    keepAlive = keepAlive && !server_->Stopping();
    auto res = toResponse(r, version, keepAlive);
    auto self = shared_from_this();
    arm();
    WithStream(*conn_, [&](auto& s) {
      http::async_write(s, *res, [self, res, keepAlive](const error_code& ec, std::size_t) {
        self->timer_.cancel();
        if (ec || !keepAlive) {
          self->finish();
        } else {
          self->read();
        }
      });
    });
  }

  const Strand& strand() const { return conn_->strand; }

 private:
  void arm() {
    if (server_->options.request_timeout.count() <= 0) return;
    timer_.expires_after(server_->options.request_timeout);
    timer_.async_wait([conn = conn_](const error_code& ec) {
      if (!ec) conn->CloseSocket();
    });
  }

  void read() {
    parser_.emplace();
    parser_->body_limit(server_->options.max_body);
    auto self = shared_from_this();
    arm();
    WithStream(*conn_, [&](auto& s) {
      http::async_read(s, buf_, *parser_, [self](const error_code& ec, std::size_t) {
        self->timer_.cancel();
        self->onRequest(ec);
      });
    });
  }

  void onRequest(const error_code& ec) {
    if (ec == http::error::body_limit) {
      Respond({413, {}, "request body too large\n"}, 11, false);
      return;
    }
    if (ec || finished_) {
      finish();
      return;
    }
    auto req = std::make_shared<HttpRequest>(parser_->release());
    ServerRequest sr = toServerRequest(*req, remote_);
    const std::string path = sr.Path();
    const bool upgrade = headerHasToken(FindHeader(sr.headers, "Upgrade"), "websocket") &&
                         headerHasToken(FindHeader(sr.headers, "Connection"), "upgrade");
    auto self = shared_from_this();
    if (upgrade) {
      if (const auto* route = match(server_->asyncWsRoutes, path)) {
        inHandler_ = true;
        server_->workers.Post([self, route, req, sr = std::move(sr)]() mutable {
          std::optional<ServerResponse> refusal;
          if (route->admit) {
            try {
              refusal = route->admit(sr);
            } catch (const std::exception&) {
              refusal = internalError();
            }
          }
          asio::post(self->strand(), [self, route, req, sr = std::move(sr),
                                      refusal = std::move(refusal)]() mutable {
            if (refusal) {
              self->Respond(*refusal, req->version(), false);
            } else {
              self->upgradeAsync(route, req, std::move(sr));
            }
          });
        });
        return;
      }
      if (const auto* route = match(server_->wsRoutes, path)) {
        upgradeBlocking(route, req, std::move(sr));
        return;
      }
    }
    const unsigned version = req->version();
    const bool keepAlive = req->keep_alive();
    const AsyncHttpHandler* handler = match(server_->routes, path);
    inHandler_ = true;
    server_->workers.Post([self, handler, sr = std::move(sr), version, keepAlive] {
      const Reply reply(std::make_shared<Reply::State>(self, version, keepAlive));
      if (handler == nullptr) {
        reply({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
        return;
      }
      try {
        (*handler)(sr, reply);
      } catch (const std::exception&) {
        reply(internalError());
      }
    });
  }

  void upgradeAsync(const AsyncWebSocketHandler* route, std::shared_ptr<HttpRequest> req,
                    ServerRequest sr) {
    if (finished_) return;
    finished_ = true;  // the connection now belongs to the WebSocket
    inHandler_ = false;
    if (conn_->tls) {
      auto ws = std::make_shared<AsyncWs<TlsStream>>(
          server_, id_, conn_->strand, std::move(*conn_->tls), conn_->ctx, remote_, *route);
      ws->Accept(std::move(req), route, std::move(sr));
    } else {
      auto ws = std::make_shared<AsyncWs<PlainStream>>(
          server_, id_, conn_->strand, std::move(conn_->sock), nullptr, remote_, *route);
      ws->Accept(std::move(req), route, std::move(sr));
    }
  }

  // The blocking API: the connection moves to a thread of its own, which
  // admits, accepts and runs the handler.
  void upgradeBlocking(const WebSocketHandler* route, std::shared_ptr<HttpRequest> req,
                       ServerRequest sr) {
    finished_ = true;
    auto server = server_;
    const std::uint64_t id = id_;
    auto conn = conn_;
    server_->setCloser(id, [conn] { asio::post(conn->strand, [conn] { conn->CloseSocket(); }); });
    server_->spawnBlocking(id, [server, id, conn, route, req, sr = std::move(sr)] {
      serveBlocking(*server, id, conn, *route, *req, sr);
      asio::post(conn->strand, [conn] { conn->CloseSocket(); });
      server->connectionDone(id);
    });
  }

  static void serveBlocking(ServerState& server, std::uint64_t id,
                            const std::shared_ptr<Conn>& conn, const WebSocketHandler& route,
                            const HttpRequest& req, const ServerRequest& sr) {
    const auto deadline = detail::After(server.options.request_timeout);
    if (route.admit) {
      std::optional<ServerResponse> refusal;
      try {
        refusal = route.admit(sr);
      } catch (const std::exception&) {
        refusal = internalError();
      }
      if (refusal) {
        auto res = toResponse(*refusal, req.version(), false);
        detail::RunStep(
            conn->strand, deadline,
            [&](auto done) {
              WithStream(*conn, [&](auto& s) {
                http::async_write(s, *res, [done](const error_code& ec, std::size_t) { done(ec); });
              });
            },
            [&conn] { conn->CloseSocket(); });
        return;
      }
    }
    auto ws = detail::AcceptWebSocket(*conn, req, deadline);
    if (!ws) return;
    // Stop may call the closer after taking it out under its lock, while this
    // thread returns: the closer must not outlive the WebSocket it closes.
    std::shared_ptr<WebSocket> shared = std::move(*ws);
    server.setCloser(id, [weak = std::weak_ptr<WebSocket>(shared)] {
      if (auto live = weak.lock()) live->Close();
    });
    try {
      if (route.serve) route.serve(sr, *shared);
    } catch (const std::exception&) {
      // The connection ends either way.
    }
    server.setCloser(id, [] {});
  }

  void closeFromStop() {
    conn_->CloseSocket();
    // A handler still working answers into a closed connection; the
    // connection is done now, so Stop need not wait for it.
    if (inHandler_) finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    conn_->CloseSocket();
    server_->connectionDone(id_);
  }

  std::shared_ptr<ServerState> server_;
  const std::uint64_t id_;
  std::shared_ptr<Conn> conn_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool inHandler_ = false;  // a handler has the request and no I/O is under way
  bool finished_ = false;   // done, or handed over to a WebSocket
};

}  // namespace

Reply::State::State(std::shared_ptr<HttpSession> s, unsigned v, bool k)
    : session(std::move(s)), version(v), keepAlive(k) {}

Reply::State::~State() {
  if (!answered.exchange(true)) send(internalError());
}

void Reply::State::send(ServerResponse r) {
  asio::post(session->strand(),
             [s = session, r = std::move(r), v = version, k = keepAlive] { s->Respond(r, v, k); });
}

void Reply::operator()(ServerResponse response) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->send(std::move(response));
}

// Waits for the listening socket to be readable, then takes every waiting
// connection, each onto the I/O context that has the fewest at that moment.
void Server::State::accept() {
  auto self = shared_from_this();
  acceptor->async_wait(tcp::acceptor::wait_read, [self](const error_code& waited) {
    if (!self->acceptor->is_open()) return;
    error_code ec = waited;
    while (!ec) {
      const unsigned where = self->place();
      Strand connStrand = detail::NewStrand(where);
      tcp::socket sock(connStrand);
      if (self->acceptor->accept(sock, ec); ec) break;
      self->startSession(where, connStrand, std::move(sock));
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      self->accept();
      return;
    }
    ++self->acceptFailures;
    if (outOfDescriptors(ec)) {
      self->acceptTimer.expires_after(kAcceptBackoff);
      self->acceptTimer.async_wait([self](const error_code& e) {
        if (!e && self->acceptor->is_open()) self->accept();
      });
      return;
    }
    self->accept();
  });
}

void Server::State::startSession(unsigned where, Strand connStrand, tcp::socket sock) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    id = nextId++;
    ++placed[where];
    placeOf[id] = where;
    ++active;
  }
  auto session = std::make_shared<HttpSession>(shared_from_this(), id, connStrand, std::move(sock));
  asio::post(connStrand, [session] { session->Start(); });
}

Server::Server(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Server::~Server() { Stop(); }

void Server::Handle(std::string pattern, HttpHandler handler) {
  HandleAsync(std::move(pattern), [handler = std::move(handler)](
                                      const ServerRequest& r, Reply reply) { reply(handler(r)); });
}

void Server::HandleAsync(std::string pattern, AsyncHttpHandler handler) {
  state_->routes.emplace_back(std::move(pattern), std::move(handler));
}

void Server::HandleWebSocket(std::string pattern, WebSocketHandler handler) {
  state_->wsRoutes.emplace_back(std::move(pattern), std::move(handler));
}

void Server::HandleWebSocket(std::string pattern, AsyncWebSocketHandler handler) {
  state_->asyncWsRoutes.emplace_back(std::move(pattern), std::move(handler));
}

util::Status Server::Start() {
  State& s = *state_;
  if (s.acceptor) return util::Errorf("listen: server already started");
  if (s.options.tls.Enabled()) {
    auto ctx = detail::ServerContext(s.options.tls);
    if (!ctx) return ctx.error();
    // Idle TLS connections give their record buffers back, and no session
    // state is kept per client (no tickets, no cache): agents reconnect
    // rarely, and thousands of them would hold it all the time.
    SSL_CTX_set_mode((*ctx)->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_num_tickets((*ctx)->native_handle(), 0);
    SSL_CTX_set_session_cache_mode((*ctx)->native_handle(), SSL_SESS_CACHE_OFF);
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
  // Accepts are taken after a wait for readiness and must not block.
  if (acceptor->non_blocking(true, ec); ec) return util::Errorf("%s: %s", where, ec.message());
  s.port = acceptor->local_endpoint(ec).port();
  s.acceptor = std::move(acceptor);
  auto self = state_;
  asio::post(s.strand, [self] { self->accept(); });
  return util::Ok();
}

std::uint16_t Server::Port() const { return state_->port; }

std::uint64_t Server::AcceptFailures() const { return state_->acceptFailures; }

int Server::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

std::string Server::BaseUrl(bool websocket) const {
  const bool tls = state_->options.tls.Enabled();
  const char* scheme = websocket ? (tls ? "wss" : "ws") : (tls ? "https" : "http");
  std::string host = state_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return util::Sprintf("%s://%s:%d", scheme, host, state_->port);
}

void Server::Stop() {
  auto self = state_;
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(self->mu);
    if (!self->stopping) {
      self->stopping = true;
      closers = std::move(self->closers);
      self->closers.clear();
    }
  }
  for (auto& [id, close] : closers) close();
  if (self->acceptor) {
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    asio::post(self->strand, [self, closed] {
      error_code ignored;
      self->acceptor->close(ignored);
      self->acceptTimer.cancel();
      closed->set_value();
    });
    fut.wait();
  }
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::unique_lock lock(self->mu);
    self->idle.wait(lock, [&] { return self->active == 0; });
    threads.swap(self->threads);
  }
  threads.clear();  // joins
  self->workers.Stop();
}

}  // namespace vesk::net
