#pragma once
// HTTP/1.1 and WebSocket server, plain or TLS, on the same I/O core as the
// clients. Connections are read and written asynchronously on the I/O
// threads; no connection holds a thread of its own unless its handler is of
// the blocking kind:
// - HTTP handlers run on a bounded pool of worker threads. A blocking
//   HttpHandler holds its worker until it returns; an AsyncHttpHandler
//   returns at once and answers later through its Reply.
// - A blocking WebSocketHandler gets a thread for the life of its connection
//   (it typically loops on Read). An AsyncWebSocketHandler gets callbacks on
//   the workers instead, so thousands of idle connections cost no threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "util/error.h"

namespace vesk::net {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as received
  Headers headers;
  std::string body;
  std::string remote;  // peer "ip:port"

  std::string Path() const;   // target up to '?'
  std::string Query() const;  // after '?', raw; empty when none
};

struct ServerResponse {
  int status = 200;
  Headers headers;  // Content-Length is set by the server
  std::string body;
};

using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;

// Answers one request, from any thread; only the first call counts. When the
// last copy goes away unanswered, the request gets 500, so no client is left
// waiting. Answering after the connection dropped does nothing.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()(ServerResponse response) const;

 private:
  std::shared_ptr<State> state_;
};
// Runs on a worker and must not block for long; it keeps the Reply to answer
// when the answer is ready.
using AsyncHttpHandler = std::function<void(const ServerRequest&, Reply)>;

struct WebSocketHandler {
  // Optional: called before the upgrade; an answer returned refuses it and
  // is sent as is (for instance 403).
  std::function<std::optional<ServerResponse>(const ServerRequest&)> admit;
  // Runs after the upgrade; the connection is closed when it returns.
  std::function<void(const ServerRequest&, WebSocket&)> serve;
};

// A server-side WebSocket connection of an AsyncWebSocketHandler. Every
// member is safe from any thread and never blocks.
class AsyncWebSocket {
 public:
  class Impl;
  explicit AsyncWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Queues one text message. False (and the connection is closed) when it is
  // closed already or when the peer has left more than max_queued bytes
  // unread: a slow reader is dropped rather than allowed to hold memory.
  bool Send(std::string text);
  // Closes the network connection at once, without a closing handshake;
  // `closed` then runs with ErrClosed. Idempotent.
  void Close();
  // Sends what is queued, then ends the connection: no more is sent, what
  // arrives is dropped, and the socket closes when the peer closes (or after
  // a few seconds), so the last message is not lost to a reset.
  void CloseWhenSent();
  const std::string& Remote() const;  // peer "ip:port"
  // Back-pressure for a relay: while a hold is taken, no further message is
  // read (the one being delivered finishes), so the peer's sending stalls in
  // TCP. Holds nest; each HoldReading needs one ResumeReading.
  void HoldReading();
  void ResumeReading();
  // Runs fn once, when fewer than `bytes` are queued for sending: at once if
  // so already, else as writes complete, or when the connection ends. fn runs
  // on the connection's I/O strand and must not block.
  void WhenQueuedBelow(std::size_t bytes, std::function<void()> fn);
  // Bytes queued by Send and not yet written.
  std::size_t Queued() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct WebSocketEvents {
  // Each data message (text or binary), one at a time and in order, on a
  // worker; the next message is read only after this returns.
  std::function<void(Message)> message;
  // Optional: offered each data message first, on the connection's I/O
  // strand, where it must not block (a hand-off such as relaying a frame to
  // another connection). True: it took the message, and `message` does not
  // see it; false: the message is left as it was for `message`. Either way
  // the next message is read after it returns.
  std::function<bool(Message&)> quick;
  // Exactly once, last, on a worker: the read error that ended the
  // connection (ErrReadLimit, ErrTimeout for the idle limit, ErrClosed after
  // Close or Stop, or the peer's close or transport error).
  std::function<void(const util::Error&)> closed;
};

struct AsyncWebSocketHandler {
  // As WebSocketHandler::admit.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> admit;
  // Runs on a worker after the upgrade and gives the connection's events;
  // no message is delivered before it returns.
  std::function<WebSocketEvents(const ServerRequest&, std::shared_ptr<AsyncWebSocket>)> open;
  std::size_t read_limit = 0;  // a longer message ends the connection; 0: none
  // No frame at all (data, ping or pong) for this long ends the connection
  // with ErrTimeout; 0: never.
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_queued = 16u << 20;  // see AsyncWebSocket::Send
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;            // 0: any free port, see Server::Port
  ServerTls tls;                     // empty: plain
  std::size_t max_body = 64u << 20;  // larger request bodies get 413
  // Time allowed for TLS handshake, a request's headers and body, and
  // between keep-alive requests.
  std::chrono::milliseconds request_timeout{30000};
  // Worker threads for HTTP handlers and WebSocket callbacks; they are
  // started as work arrives, up to this many.
  std::size_t max_workers = 32;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Patterns match the path: exactly, or as a prefix when they end in '/'
  // (the longest pattern wins). Unmatched paths get 404. Register before
  // Start.
  void Handle(std::string pattern, HttpHandler handler);
  // An upgrade request on a matching path goes here; other requests on that
  // path fall through to the HTTP routes.
  void HandleWebSocket(std::string pattern, WebSocketHandler handler);
  void HandleAsync(std::string pattern, AsyncHttpHandler handler);
  void HandleWebSocket(std::string pattern, AsyncWebSocketHandler handler);

  // Binds and starts accepting. Fails on a bad address, a port in use or
  // unusable TLS material. When descriptors run out, accepting pauses
  // briefly and resumes (the pending connections wait in the backlog).
  util::Status Start();
  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" (https when TLS); ws/wss with websocket=true.
  std::string BaseUrl(bool websocket = false) const;
  // Stops accepting, closes every open connection (WebSocket handlers see
  // their reads fail, async ones get `closed`) and waits for the handlers
  // and threads to finish. Idempotent. Not from a handler.
  void Stop();

  // Accepts that failed, for tests of the descriptor back-off.
  std::uint64_t AcceptFailures() const;
  // Accepted connections not yet done (done: the last of its handlers has
  // returned).
  int Connections() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vesk::net
