// WebSocket connections over Beast. Every operation runs on the
// connection's strand; the blocking front end posts and waits. Deadlines are
// timers that close the socket when they fire, so an expired read or write
// ends the connection, as does any other failure.
#include "net/websocket.h"

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "net/detail/core.h"
#include "net/detail/watched_stream.h"
#include "net/detail/ws_accept.h"
#include "util/format.h"

namespace vesk::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using detail::error_code;
using detail::HasDeadline;
using detail::Strand;

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual util::Result<Message> Read() = 0;
  virtual util::Status ReadEach(const std::function<bool(Message&)>& each) = 0;
  virtual util::Status Write(std::string_view data, bool binary) = 0;
  virtual util::Status WriteBehind(std::string data, bool binary, Clock::time_point deadline) = 0;
  virtual util::Status Ping(std::string_view payload) = 0;
  virtual void SetReadDeadline(Clock::time_point d) = 0;
  virtual void SetWriteDeadline(Clock::time_point d) = 0;
  virtual void SetReadLimit(std::size_t n) = 0;
  virtual void SetPongHandler(std::function<void(std::string_view)> h) = 0;
  virtual void Close() = 0;
};

namespace {

constexpr std::size_t kWriteBufferBytes = 64 * 1024;
// Messages written behind that may be queued before the writer waits: the
// strand goes from one to the next without waking it.
constexpr std::size_t kBehindMessages = 4;
// Messages a reader has not taken yet stop the reading ahead at this size.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
using detail::kCloseTimeout;
using detail::Watched;

template <class S>
class WsImpl final : public WebSocket::Impl, public std::enable_shared_from_this<WsImpl<S>> {
 public:
  WsImpl(Strand strand, S&& stream, std::shared_ptr<detail::ssl::context> ctx,
         bool readAhead = false)
      : strand_(std::move(strand)),
        ctx_(std::move(ctx)),
        readAhead_(readAhead),
        ws_(std::move(stream), [this] { boundTeardown(); }),
        r_(strand_),
        w_(strand_),
        teardown_(strand_) {
    // The read limit is the read buffer's maximum size, not Beast's message
    // limit: on that limit Beast fails the connection with a closing
    // handshake and a teardown whose own error (over TLS, "application data
    // after close notify") replaces the limit's. An overflowing buffer fails
    // the read at once, and the connection is then closed without ceremony.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    // Client frames are masked into this buffer and sent a buffer at a time;
    // Beast's 4 KiB default splits a 44 KiB stream frame into 11 sends.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    // Runs on the strand inside a read.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> h;
      {
        std::lock_guard lock(mu_);
        h = pong_;
      }
      if (h) h(payload);
    });
  }

  util::Status ClientHandshake(const Url& url, const Headers& headers, Clock::time_point deadline,
                               Response* refusal) {
    client_ = true;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type res;
    auto r = detail::RunStep(
        strand_, deadline,
        [&](auto done) {
          ws_.async_handshake(res, url.HostHeader(), url.target,
                              [done](const error_code& ec) { done(ec); });
        },
        [this] { closeSocket(); });
    if (r.timed_out) return detail::StepError("websocket handshake", r);
    if (r.ec == websocket::error::upgrade_declined) {
      std::string line = detail::StatusLine(res.result_int(), res.reason());
      if (refusal != nullptr) {
        refusal->status = static_cast<int>(res.result_int());
        refusal->status_line = line;
        refusal->headers.clear();
        for (const auto& f : res) {
          refusal->headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        refusal->body = res.body();
        refusal->url = url.String();
      }
      return util::Error::OfKind(&kHandshakeRefused, line);
    }
    if (r.ec) return detail::StepError("websocket handshake", r);
    return util::Ok();
  }

  util::Status ServerAccept(const http::request<http::string_body>& req,
                            Clock::time_point deadline) {
    auto r = detail::RunStep(
        strand_, deadline,
        [&](auto done) { ws_.async_accept(req, [done](const error_code& ec) { done(ec); }); },
        [this] { closeSocket(); });
    if (r.ec || r.timed_out) return detail::StepError("websocket accept", r);
    return util::Ok();
  }

  // With read-ahead, once a message has arrived the strand goes on to the
  // next, up to kReadAheadBytes queued; else each Read starts its own.
  util::Result<Message> Read() override {
    std::lock_guard one(read_mu_);
    if (closed_) return ErrClosed;
    const Clock::time_point deadline = begin(r_);
    if (passed(deadline)) return ErrTimeout;
    Arrival got;
    {
      std::unique_lock lock(r_.m);
      if (arrived_.empty()) resumeReading(deadline);
      r_.cv.wait(lock, [&] { return !arrived_.empty(); });
      got = take();
      // The strand stopped with the queue full; go on once it is half empty.
      if (readAhead_ && !reading_ && !got.ec && queuedBytes_ <= kReadAheadBytes / 2) {
        startReading();
      }
    }
    end(r_);
    return outcome(std::move(got));
  }

  // Messages read ahead go to `each` first, on this thread. Once none is
  // left the strand hands it each message as it arrives, and this thread
  // waits for the end: `each` declining the rest, or a failure.
  util::Status ReadEach(const std::function<bool(Message&)>& each) override {
    std::lock_guard one(read_mu_);
    if (closed_) return ErrClosed;
    const Clock::time_point deadline = begin(r_);
    if (passed(deadline)) return ErrTimeout;
    std::unique_lock lock(r_.m);
    for (;;) {
      if (arrived_.empty() && each_ == nullptr) {
        each_ = &each;
        resumeReading(deadline);
      }
      r_.cv.wait(lock, [&] { return !arrived_.empty(); });
      Arrival got = take();
      if (got.viaEach || got.ec || got.fired) {
        lock.unlock();
        end(r_);
        if (got.declined) return util::Ok();
        auto m = outcome(std::move(got));
        return m ? util::Ok() : util::Status(m.error());
      }
      lock.unlock();
      auto m = outcome(std::move(got));
      if (!m || !each(*m)) {
        end(r_);
        return m ? util::Ok() : util::Status(m.error());
      }
      lock.lock();
    }
  }

  util::Status Write(std::string_view data, bool binary) override {
    std::lock_guard one(write_mu_);
    if (auto st = startable(); !st) return st;
    startWrite(message(data, binary));
    return settle(wait(w_));
  }

  // Queued in behind_; waits only while kBehindMessages are queued. The
  // strand sends the queue in order, each message under its own deadline.
  util::Status WriteBehind(std::string data, bool binary, Clock::time_point deadline) override {
    std::lock_guard one(write_mu_);
    if (auto st = usable(); !st) return st;
    {
      std::lock_guard lock(mu_);
      writeDeadline_ = deadline;
    }
    bool start = false;
    std::optional<error_code> failed;
    {
      std::unique_lock lock(w_.m);
      w_.cv.wait(lock, [&] { return !chain_ || behind_.size() < kBehindMessages; });
      if (w_.done) {
        failed = takeResult();
      } else {
        behind_.push_back(Behind{std::move(data), binary, deadline});
        start = !chain_;
        chain_ = true;
      }
    }
    if (failed) {
      outstanding_ = false;
      return settle(*failed);
    }
    outstanding_ = true;
    if (start) {
      begin(w_);
      asio::post(strand_, [self = this->shared_from_this()] { self->writeNextBehind(); });
    }
    return util::Ok();
  }

  util::Status Ping(std::string_view payload) override {
    if (payload.size() > 125) return util::Errorf("websocket ping: payload over 125 bytes");
    std::lock_guard one(write_mu_);
    if (auto st = startable(); !st) return st;
    startWrite([payload](WsImpl& self, auto done) {
      self.ws_.async_ping(websocket::ping_data(payload.begin(), payload.end()),
                          [done](const error_code& ec) { done(ec); });
    });
    return settle(wait(w_));
  }

  // How one message is started on the strand; data must outlive the write.
  static auto message(std::string_view data, bool binary) {
    return [data, binary](WsImpl& self, auto done) {
      self.ws_.binary(binary);
      // The frame's TLS records leave in one send, once the frame is whole.
      detail::AsyncWriteMessage(
          self.ws_, asio::buffer(data.data(), data.size()),
          [&self, done, size = data.size()](const error_code& ec, std::size_t sent) {
            // A peer that answers the frame by hanging up can have its
            // hang-up read before this completion runs; Beast then reports
            // the write aborted though every byte went out. A client's
            // count is of bytes the socket took (a server's is not).
            if (ec == asio::error::operation_aborted && self.client_ && sent == size) {
              done(error_code{});
              return;
            }
            done(ec);
          });
    };
  }

  void SetReadDeadline(Clock::time_point d) override { setDeadline(r_, d); }
  void SetWriteDeadline(Clock::time_point d) override {
    {
      std::lock_guard lock(mu_);
      writeDeadline_ = d;
    }
    setDeadline(w_, d);
  }

  void SetReadLimit(std::size_t n) override {
    auto self = this->shared_from_this();
    asio::post(strand_, [self, n] {
      // Room for one byte more than the limit, so that a message of exactly
      // n bytes never overflows, whatever its fragmentation, and one of n + 1
      // is read whole and then refused (Read checks the size).
      self->limit_ = n;
      self->rbuf_.max_size(n == 0 || n == kNoLimit ? kNoLimit : n + 1);
    });
  }

  void SetPongHandler(std::function<void(std::string_view)> h) override {
    std::lock_guard lock(mu_);
    pong_ = std::move(h);
  }

  void Close() override {
    closed_ = true;
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->closeSocket(); });
  }

 private:
  // A message read, or the failure that ended reading.
  struct Arrival {
    error_code ec;
    bool fired = false;  // the read's deadline passed
    bool binary = false;
    bool viaEach = false;   // the end of a ReadEach: declined, or ec
    bool declined = false;  // the ReadEach function took no more
    std::string data;
  };

  // One direction's operation: its deadline and timer, and the hand-over
  // of the result to the caller blocked on it. Reused by every operation
  // of that direction, which run one at a time.
  struct Side {
    explicit Side(const Strand& s) : timer(s) {}
    asio::steady_timer timer;
    // Guarded by WsImpl::mu_.
    Clock::time_point deadline{};
    bool active = false;  // a caller is between begin and wait's return
    // Strand only; `fired` is read by the caller once wait returns.
    bool running = false;  // the operation is under way
    bool fired = false;    // its deadline passed, and the socket was closed
    bool pending = false;  // a timer wait is outstanding
    // The result, from the strand to the caller.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
  };

  // Returns the side's deadline.
  Clock::time_point begin(Side& s) {
    std::lock_guard lock(mu_);
    s.active = true;
    return s.deadline;
  }
  // Strand only.
  void finish(Side& s, const error_code& ec) {
    s.running = false;
    {
      std::lock_guard lock(s.m);
      s.ec = ec;
      s.done = true;
    }
    s.cv.notify_one();  // the handler's `self` keeps s alive
  }
  void end(Side& s) {
    std::lock_guard lock(mu_);
    s.active = false;
  }
  error_code wait(Side& s) {
    error_code ec;
    {
      std::unique_lock lock(s.m);
      s.cv.wait(lock, [&] { return s.done; });
      s.done = false;
      ec = s.ec;
    }
    end(s);
    return ec;
  }

  // The read deadline passed before the read began: it fails as a wait
  // would, messages read ahead or not, and the connection ends.
  bool passed(Clock::time_point deadline) {
    if (!HasDeadline(deadline) || deadline > Clock::now()) return false;
    {
      std::lock_guard lock(r_.m);
      queuedBytes_ = 0;
      arrived_.clear();
    }
    end(r_);
    asio::post(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
    return true;
  }

  // r_.m held, nothing queued: the strand reads on, or the read under way
  // takes the caller's deadline (a read ahead runs without one while no
  // caller waits).
  void resumeReading(Clock::time_point deadline) {
    if (!reading_) {
      startReading();
    } else if (HasDeadline(deadline)) {
      asio::post(strand_, [self = this->shared_from_this()] {
        if (self->r_.running) self->arm(self->r_);
      });
    }
  }

  // r_.m held: the oldest arrival.
  Arrival take() {
    Arrival got = std::move(arrived_.front());
    arrived_.pop_front();
    queuedBytes_ -= got.data.size();
    return got;
  }

  // After end(r_): the caller's view of an arrival, its message or the
  // failure that ended the connection.
  util::Result<Message> outcome(Arrival&& got) {
    if (closed_) return ErrClosed;
    if (got.fired) return ErrTimeout;
    if (got.ec) {
      failed_ = true;  // any failure ends the connection (the strand closed it)
      if (got.ec == websocket::error::buffer_overflow) return ErrReadLimit;
      // A peer that sent its close frame and then ended TCP before the TLS
      // teardown finished still closed with that code.
      if (got.ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
        const auto& reason = ws_.reason();
        return util::Errorf(
            "websocket: close %d%s", static_cast<int>(reason.code),
            reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str()));
      }
      return util::Errorf("websocket read: %s", got.ec.message());
    }
    Message m;
    m.binary = got.binary;
    m.data = std::move(got.data);
    return m;
  }

  // r_.m held: the strand starts the next read.
  void startReading() {
    reading_ = true;
    asio::post(strand_, [self = this->shared_from_this()] { self->readNext(); });
  }

  // Strand only: reads one message into the queue, and with read-ahead goes
  // on to the next while the queue has room and nothing failed. Under
  // ReadEach the message goes to the caller's function instead, and only
  // the end is queued: the function declined the rest, or a failure.
  void readNext() {
    r_.running = true;
    r_.fired = false;
    arm(r_);
    ws_.async_read(rbuf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      Side& r = self->r_;
      // One byte over the limit still fits the buffer (see SetReadLimit).
      if (!ec && self->limit_ != 0 && self->rbuf_.size() > self->limit_) {
        ec = websocket::error::buffer_overflow;
      }
      r.running = false;
      Arrival a;
      a.ec = ec;
      a.fired = r.fired;
      a.binary = !self->ws_.got_text();
      if (!ec) a.data = boost::beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      if (ec) self->closeSocket();
      const EachFn* each;
      {
        std::lock_guard lock(r.m);
        each = self->each_;
      }
      if (each != nullptr) {
        a.viaEach = true;
        if (!ec) {
          Message m;
          m.binary = a.binary;
          m.data = std::move(a.data);
          a.data.clear();
          if (!(*each)(m)) {
            a.declined = true;
          } else if (self->closed_) {
            a.ec = asio::error::operation_aborted;
          } else {
            self->readNext();
            return;
          }
        }
      }
      bool more;
      {
        std::lock_guard lock(r.m);
        if (each != nullptr) {
          self->each_ = nullptr;  // the caller's function is not touched again
          more = false;
        } else {
          self->queuedBytes_ += a.data.size();
          more = self->readAhead_ && !ec && !self->closed_ && self->queuedBytes_ < kReadAheadBytes;
        }
        self->reading_ = more;
        self->arrived_.push_back(std::move(a));
      }
      r.cv.notify_one();
      if (more) self->readNext();
    });
  }

  // A new deadline reaches the strand only while an operation waits; the
  // next operation reads it when it starts. That keeps a deadline set
  // before every write (as the framed connection does) off the I/O thread.
  void setDeadline(Side& s, Clock::time_point d) {
    {
      std::lock_guard lock(mu_);
      s.deadline = d;
      if (!s.active) return;
    }
    auto self = this->shared_from_this();
    asio::post(strand_, [self, &s] {
      if (s.running) self->arm(s);
    });
  }

  // Writes and pings run one at a time, each under the write deadline, and
  // in the order they were started. write_mu_ held: whether a new one may
  // start, once the messages written behind have gone out; a failed one
  // fails the caller's.
  util::Status startable() {
    if (outstanding_) {
      outstanding_ = false;
      std::optional<error_code> failed;
      {
        std::unique_lock lock(w_.m);
        w_.cv.wait(lock, [&] { return !chain_; });
        if (w_.done) failed = takeResult();
      }
      if (failed) return settle(*failed);
    }
    return usable();
  }

  util::Status usable() const {
    if (closed_) return ErrClosed;
    if (failed_ || wfailed_) return util::Errorf("websocket write: connection already failed");
    return util::Ok();
  }

  // w_.m held and w_.done: the failure that ended the messages written
  // behind.
  error_code takeResult() {
    w_.done = false;
    return w_.ec;
  }

  // Strand only: sends the first message of behind_, and on its completion
  // the next, until the queue is empty or a message fails. A failure drops
  // the rest and is left in w_ for the next write to take.
  void writeNextBehind() {
    const Behind* b;
    {
      std::lock_guard lock(w_.m);
      b = &behind_.front();  // stays put while callers push behind it
    }
    {
      std::lock_guard lock(mu_);
      w_.deadline = b->deadline;
    }
    w_.running = true;
    w_.fired = false;
    arm(w_);
    if (w_.fired) {
      behindDone(asio::error::timed_out);
      return;
    }
    message(b->data, b->binary)(
        *this, [self = this->shared_from_this()](const error_code& ec) { self->behindDone(ec); });
  }

  void behindDone(const error_code& ec) {
    w_.running = false;
    const bool failed = ec || w_.fired;
    bool more = false;
    bool wake = true;
    {
      std::lock_guard lock(w_.m);
      if (failed) {
        w_.ec = ec ? ec : error_code(asio::error::timed_out);
        w_.done = true;
        behind_.clear();
      } else {
        behind_.pop_front();
        more = !behind_.empty();
        // A writer waiting for room is woken once half the queue is free,
        // not for every message: it then queues several in one go.
        wake = behind_.size() <= kBehindMessages / 2;
      }
      if (!more) {
        // Under w_.m (then mu_): the next chain begins anew, and the next
        // write that waits finds the deadline last given.
        std::lock_guard deadlines(mu_);
        w_.active = false;
        w_.deadline = writeDeadline_;
        chain_ = false;
      }
    }
    if (wake) w_.cv.notify_one();
    if (more) writeNextBehind();
  }

  // write_mu_ held and startable: runs start(self, done) on the strand.
  template <class Start>
  void startWrite(Start start) {
    auto self = this->shared_from_this();
    begin(w_);
    asio::post(strand_, [self, start = std::move(start)] {
      Side& w = self->w_;
      w.running = true;
      w.fired = false;
      self->arm(w);
      if (w.fired) {
        self->finish(w, asio::error::timed_out);
        return;
      }
      start(*self, [self](const error_code& ec) { self->finish(self->w_, ec); });
    });
  }

  // write_mu_ held: the result of the write that was waited for.
  util::Status settle(const error_code& ec) {
    // A write that completed was sent, even when Close came right after it
    // (a peer that answers the frame by hanging up makes the reader close).
    if (!ec && !w_.fired) return util::Ok();
    if (closed_) return ErrClosed;
    if (w_.fired) {
      wfailed_ = true;
      return ErrTimeout;
    }
    if (ec) {
      wfailed_ = true;
      asio::post(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
      return util::Errorf("websocket write: %s", ec.message());
    }
    return util::Ok();
  }

  // Strand only. Makes the side's timer fire no later than its deadline,
  // closing the socket once the deadline has passed. The timer is left
  // running between operations and only moved earlier, never cancelled
  // per operation: a wait that fires early re-checks the deadline then, so
  // a deadline pushed further out before every operation costs nothing.
  // A deadline binds only while a caller waits: a read ahead of the caller
  // has none of its own.
  void arm(Side& s) {
    Clock::time_point d;
    {
      std::lock_guard lock(mu_);
      if (!s.active) return;  // a wait still outstanding finds none when it fires
      d = s.deadline;
    }
    if (!HasDeadline(d)) return;
    if (d <= Clock::now()) {
      s.fired = true;
      closeSocket();
      return;
    }
    if (s.pending && s.timer.expiry() <= d) return;
    s.timer.expires_at(d);  // cancels an outstanding later wait
    s.pending = true;
    auto self = this->shared_from_this();
    s.timer.async_wait([self, &s](const error_code& ec) {
      if (ec) return;  // replaced or cancelled: `pending` is the replacer's
      s.pending = false;
      if (s.running) self->arm(s);
    });
  }
  // Strand only: a closing handshake or a failed connection is being torn
  // down; give the peer kCloseTimeout to end it, then end it here.
  void boundTeardown() {
    auto self = this->shared_from_this();
    teardown_.expires_after(kCloseTimeout);
    teardown_.async_wait([self](const error_code& ec) {
      if (!ec) self->closeSocket();
    });
  }

  void closeSocket() {
    error_code ignored;
    auto& sock = boost::beast::get_lowest_layer(ws_);
    sock.shutdown(detail::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    for (Side* s : {&r_, &w_}) {
      s->timer.cancel();
      s->pending = false;
    }
    teardown_.cancel();
  }

  Strand strand_;
  std::shared_ptr<detail::ssl::context> ctx_;  // outlives the TLS stream
  const bool readAhead_;
  // Without permessage-deflate support: frames go out and come in as they are.
  websocket::stream<Watched<S>, false> ws_;
  Side r_;                               // reads
  Side w_;                               // writes and pings
  detail::asio::steady_timer teardown_;  // bounds the teardown, see boundTeardown
  boost::beast::flat_buffer rbuf_;       // strand only: the message being read
  std::size_t limit_ = 0;                // strand only; zero: none
  bool client_ = false;                  // set before the first operation
  // Messages read ahead of the caller, guarded by r_.m.
  std::deque<Arrival> arrived_;
  std::size_t queuedBytes_ = 0;  // of the messages in arrived_
  bool reading_ = false;         // the strand is reading or about to
  // Guarded by r_.m: the function of the ReadEach under way, set by the
  // caller while nothing is queued and cleared by the strand at the end.
  using EachFn = std::function<bool(Message&)>;
  const EachFn* each_ = nullptr;

  std::mutex read_mu_;  // one reader at a time
  // One write or ping at a time, held until it completes or, for a message
  // written behind, until it is queued.
  std::mutex write_mu_;
  // Guarded by write_mu_: messages were written behind since the last
  // write that waited.
  bool outstanding_ = false;
  // Messages written behind, the first one under way; guarded by w_.m, as
  // is chain_: the strand is sending them.
  struct Behind {
    std::string data;
    bool binary = false;
    Clock::time_point deadline;
  };
  std::deque<Behind> behind_;
  bool chain_ = false;
  std::mutex mu_;  // guards pong_ and the sides' deadlines and active flags
  // Guarded by mu_: the write deadline as last given, by SetWriteDeadline
  // or with a message written behind. While messages written behind go out,
  // w_.deadline is theirs, each in turn.
  Clock::time_point writeDeadline_{};
  std::function<void(std::string_view)> pong_;

  std::atomic<bool> closed_{false};   // Close was called
  std::atomic<bool> failed_{false};   // a read failed
  std::atomic<bool> wfailed_{false};  // a write failed
};

using Plain = detail::tcp::socket;
using Tls = detail::TlsStream;

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) impl_->Close();
}
util::Result<Message> WebSocket::Read() { return impl_->Read(); }
util::Status WebSocket::ReadEach(const std::function<bool(Message&)>& each) {
  return impl_->ReadEach(each);
}
util::Status WebSocket::WriteText(std::string_view text) { return impl_->Write(text, false); }
util::Status WebSocket::WriteBinary(std::string_view bytes) { return impl_->Write(bytes, true); }
util::Status WebSocket::WriteTextBehind(std::string text, Clock::time_point deadline) {
  return impl_->WriteBehind(std::move(text), false, deadline);
}
util::Status WebSocket::Ping(std::string_view payload) { return impl_->Ping(payload); }
void WebSocket::SetReadDeadline(Clock::time_point d) { impl_->SetReadDeadline(d); }
void WebSocket::SetWriteDeadline(Clock::time_point d) { impl_->SetWriteDeadline(d); }
void WebSocket::SetReadLimit(std::size_t n) { impl_->SetReadLimit(n); }
void WebSocket::SetPongHandler(std::function<void(std::string_view)> h) {
  impl_->SetPongHandler(std::move(h));
}
void WebSocket::Close() { impl_->Close(); }

util::Result<std::unique_ptr<WebSocket>> Dial(const std::string& url, const DialOptions& options,
                                              Response* refusal) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  if (u->scheme != "ws" && u->scheme != "wss") {
    return util::Errorf("unsupported protocol scheme %q for a WebSocket", u->scheme);
  }
  const Clock::time_point deadline = detail::After(options.handshake_timeout);
  auto conn = detail::Establish(*u, options.transport, deadline, nullptr, nullptr);
  if (!conn) return conn.error();
  detail::Conn& c = **conn;
  if (c.tls) {
    auto impl =
        std::make_shared<WsImpl<Tls>>(c.strand, std::move(*c.tls), c.ctx, options.read_ahead);
    if (auto st = impl->ClientHandshake(*u, options.headers, deadline, refusal); !st) {
      impl->Close();
      return st.error();
    }
    return std::make_unique<WebSocket>(impl);
  }
  auto impl =
      std::make_shared<WsImpl<Plain>>(c.strand, std::move(c.sock), nullptr, options.read_ahead);
  if (auto st = impl->ClientHandshake(*u, options.headers, deadline, refusal); !st) {
    impl->Close();
    return st.error();
  }
  return std::make_unique<WebSocket>(impl);
}

namespace detail {

util::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(
    Conn& conn, const http::request<http::string_body>& req, Clock::time_point deadline) {
  auto accept = [&](auto impl) -> util::Result<std::unique_ptr<WebSocket>> {
    if (auto st = impl->ServerAccept(req, deadline); !st) {
      impl->Close();
      return st.error();
    }
    return std::make_unique<WebSocket>(impl);
  };
  if (conn.tls)
    return accept(std::make_shared<WsImpl<Tls>>(conn.strand, std::move(*conn.tls), conn.ctx));
  return accept(std::make_shared<WsImpl<Plain>>(conn.strand, std::move(conn.sock), nullptr));
}

}  // namespace detail
}  // namespace vesk::net
