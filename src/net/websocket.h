#pragma once
// RFC 6455 connections, client and server side, with a blocking API that is
// safe to use from several threads: one reader at a time; writes and pings
// from any number of threads (serialised internally, each message whole);
// Close, SetReadDeadline, SetWriteDeadline and SetReadLimit from any thread,
// also while a read or write waits.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/transport.h"
#include "util/error.h"

namespace vesk::net {

// The server answered the opening handshake with something other than 101.
// The error's text is exactly the answer's status line ("403 Forbidden").
inline const util::ErrorKind kHandshakeRefused{"websocket handshake refused"};
// A message longer than the read limit arrived; the connection is closed.
inline const util::Error ErrReadLimit = util::Error::Sentinel("websocket: read limit exceeded");

struct Message {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();  // Close()
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Waits for the next data message (text or binary). Pings are answered
  // with pongs and pongs go to the pong handler meanwhile. Fails with
  // ErrTimeout when the read deadline passes, ErrReadLimit for an over-limit
  // message, ErrClosed after Close, or the peer's close/transport error. Any
  // failure ends the connection: later reads and writes fail as well.
  util::Result<Message> Read();
  // Reads messages and hands each to `each` as it arrives, until `each`
  // returns false (then Ok) or reading fails as Read would. A reader of a
  // long stream of messages thus pays no hand-over between threads per
  // message: `each` runs on the connection's I/O thread, except for
  // messages already read ahead, which it gets first on the caller's. While
  // it runs the connection does nothing else: `each` must not read or
  // write, and a write that waits (WriteText, Ping) made meanwhile from
  // another thread waits for it to return, while WriteTextBehind queues its
  // message and returns. The read deadline binds the whole call.
  util::Status ReadEach(const std::function<bool(Message&)>& each);
  // One text (or binary) message. Waits for the write deadline at most; a
  // missed deadline fails with ErrTimeout and closes the connection.
  util::Status WriteText(std::string_view text);
  util::Status WriteBinary(std::string_view bytes);
  // One text message, sent while the caller goes on: queues it and returns,
  // waiting only while four such messages are queued. Each is sent under
  // its own `deadline` (which becomes the write deadline). A failure drops
  // the messages queued after it and is taken by the next write or ping,
  // which fails with it, unsent; a write that waits (WriteText, Ping) first
  // lets the queue go out. Writes of both kinds go out in the order they
  // were made.
  util::Status WriteTextBehind(std::string text, Clock::time_point deadline);
  // One ping control frame (payload at most 125 bytes), under the same write
  // serialisation and deadline.
  util::Status Ping(std::string_view payload = {});

  // Absolute deadlines; Clock::time_point{} (the default) means none. A read
  // deadline set while a read waits applies to that read.
  void SetReadDeadline(Clock::time_point deadline);
  void SetWriteDeadline(Clock::time_point deadline);
  // A message of exactly n bytes is read; n + 1 fails. Zero: no limit (the
  // default).
  void SetReadLimit(std::size_t n);
  // Called for every pong frame received during Read, with its payload. It
  // runs on an I/O thread: it may call SetReadDeadline, SetWriteDeadline
  // and Close, and must not block or call Read, Write or Ping.
  void SetPongHandler(std::function<void(std::string_view payload)> handler);

  // Closes the network connection at once, without a closing handshake. A
  // waiting read or write fails with ErrClosed. Idempotent.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

struct DialOptions {
  Headers headers;  // extra handshake headers, e.g. Authorization
  // The whole dial: resolve, connect, proxy, TLS and the upgrade exchange.
  std::chrono::milliseconds handshake_timeout{45000};
  TransportOptions transport;
  // Reads the next messages before Read asks for them, up to 256 KiB
  // queued, for a reader that takes a stream of them: it then seldom waits
  // for the I/O thread or wakes it. Pings are answered meanwhile; a read
  // deadline still binds only while Read waits.
  bool read_ahead = false;
};

// Opens a ws:// or wss:// connection. When the server answers the upgrade
// with another status, the error is of kind kHandshakeRefused with the status
// line as its text, and *refusal (when given) receives the answer, body
// included. Other failures carry the transport error's text.
util::Result<std::unique_ptr<WebSocket>> Dial(const std::string& url, const DialOptions& options,
                                              Response* refusal = nullptr);

}  // namespace vesk::net
