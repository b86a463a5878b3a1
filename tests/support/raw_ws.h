#pragma once
// WebSocket peers written by hand over loopback sockets, for tests that need
// a peer that breaks the rules (RFC 6455): it sends whatever bytes the test
// gives it and reads only when told.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace vesk::testsupport {

// One frame: FIN and opcode byte as given (RSV bits included), the length in
// the shortest form, and the payload masked with a fixed key when `mask`.
std::string WsFrame(unsigned char fin_opcode, std::string_view payload, bool mask);

// The frames at the start of bytes, unmasked, as (FIN and opcode byte,
// payload); a partial frame at the end is left out.
std::vector<std::pair<unsigned char, std::string>> WsFrames(std::string_view bytes);

// One accepted connection, plain or TLS.
class RawConn {
 public:
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view bytes);
  // Reads what arrives within `wait` (at least one byte, or none at end of
  // stream or when the wait passes).
  std::string Receive(std::chrono::milliseconds wait);
  // Reads until `n` bytes have come or `wait` has passed.
  std::string ReceiveAtLeast(std::size_t n, std::chrono::milliseconds wait);
  // Ends the connection as a well-behaved peer does: TLS close_notify (over
  // TLS), then TCP in both directions.
  void Shutdown();

  struct State;
  explicit RawConn(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> st_;
};

// A listening socket on 127.0.0.1 that answers one WebSocket upgrade (or,
// with `answer` false, reads the request and never answers).
class RawWsServer {
 public:
  explicit RawWsServer(const TestPki* tls = nullptr, bool answer = true);
  ~RawWsServer();
  // "ws://127.0.0.1:<port>/ws", or wss://.
  std::string Url() const;
  // Waits (up to 30 s) for the client's upgrade and gives the connection.
  std::unique_ptr<RawConn> Accept();

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// A plain client connection to host:port that has sent an upgrade request
// for `target` and read the answer's head (in *answer).
std::unique_ptr<RawConn> RawWsDial(const std::string& host, int port, const std::string& target,
                                   std::string* answer);

}  // namespace vesk::testsupport
