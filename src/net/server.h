#pragma once
// HTTP/1.1 and WebSocket server, plain or TLS, on the same I/O core as the
// clients. Each connection is served on a thread of its own, so handlers may
// block (a WebSocket handler typically loops on Read).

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

struct WebSocketHandler {
  // Optional: called before the upgrade; an answer returned refuses it and
  // is sent as is (for instance 403).
  std::function<std::optional<ServerResponse>(const ServerRequest&)> admit;
  // Runs after the upgrade; the connection is closed when it returns.
  std::function<void(const ServerRequest&, WebSocket&)> serve;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port, see Server::Port
  ServerTls tls;           // empty: plain
  std::size_t max_body = 64u << 20;  // larger request bodies get 413
  // Time allowed for TLS handshake, a request's headers and body, and
  // between keep-alive requests.
  std::chrono::milliseconds request_timeout{30000};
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

  // Binds and starts accepting. Fails on a bad address, a port in use or
  // unusable TLS material.
  util::Status Start();
  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" (https when TLS); ws/wss with websocket=true.
  std::string BaseUrl(bool websocket = false) const;
  // Stops accepting, closes every open connection (WebSocket handlers see
  // their reads fail) and waits for the connection threads. Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::net
