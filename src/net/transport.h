#pragma once
// Settings and errors shared by the HTTP client, the WebSocket client and the
// server. Everything runs on a small pool of background I/O threads (one per
// core, each connection's work serialised); the blocking calls of this
// library post their work to it and wait, so they must not be called from
// inside a hook that runs on an I/O thread (see WebSocket::SetPongHandler).

#include <chrono>
#include <optional>
#include <string>

#include "net/proxy.h"
#include "util/error.h"

namespace vesk::net {

using Clock = std::chrono::steady_clock;

// A step or request ran past its time limit or deadline. The connection is
// closed when that happens, so every later operation on it fails too.
inline const util::Error ErrTimeout = util::Error::Sentinel("i/o timeout");
// The connection was closed locally (Close, Stop, destruction).
inline const util::Error ErrClosed = util::Error::Sentinel("use of closed network connection");

// The number of I/O threads, at most four; zero (the default) gives one per
// core the process may run on. Takes effect only when called before the first
// network operation. A process with one or two connections does best with
// one: its connection's work then never passes between threads.
void SetIoThreads(unsigned n);

struct TransportOptions {
  // Each is bounded further by the caller's overall limit.
  std::chrono::milliseconds connect_timeout{30000};  // resolve + TCP connect
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // PEM certificates trusted in addition to the system's roots (tests).
  std::string extra_ca_pem;
  // Unset: read from the environment for every connection.
  std::optional<ProxyConfig> proxy;
};

}  // namespace vesk::net
