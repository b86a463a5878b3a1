#pragma once
// WSConn: one open WebSocket to the control plane carrying one Envelope per
// message. Any number of tasks may write at once: WriteEnvelope and Ping
// serialise on the write lock, each with its own 30-second write deadline.
// Exactly one task reads, without a lock. Errors are returned unchanged;
// nothing is logged or retried.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/websocket.h"
#include "protocol/records.h"
#include "util/error.h"

namespace vesk::protocol {

inline constexpr std::chrono::seconds kWriteWait{30};
// The read limit the agent sets on its connection.
inline constexpr std::size_t kAgentReadLimit = 8u << 20;

class WSConn {
 public:
  explicit WSConn(std::unique_ptr<net::WebSocket> conn) : conn_(std::move(conn)) {}
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Writes {type, req_id (omitted when empty), payload (omitted when empty,
  // embedded as a JSON value)} and a line feed as one text message. A payload
  // that is not one valid JSON value fails before anything is sent. A missed
  // deadline fails with net::ErrTimeout and breaks the connection.
  util::Status WriteEnvelope(std::string_view type, std::string_view req_id,
                             std::string_view payload);
  // The same envelope written behind (see WriteFrameBehind).
  util::Status WriteEnvelopeBehind(std::string_view type, std::string_view req_id,
                                   std::string_view payload);
  // Writes a frame that is already encoded, line feed included (as
  // StreamOutFrame gives it), as one text message, with the same lock and
  // deadline.
  util::Status WriteFrame(std::string_view frame);
  // The same, queued behind the writes before it: it returns at once unless
  // four are queued (see net::WebSocket::WriteTextBehind), so that a stream's
  // next output is read while its frame is sent, and a writer never waits
  // for a reader busy on the I/O thread. A failure shows on the next write.
  util::Status WriteFrameBehind(std::string frame);
  // One ping control frame with an empty payload, under the write lock.
  util::Status Ping();
  // Waits for the next data message (text or binary) and decodes its first
  // JSON value; what follows is ignored. An empty or non-JSON message fails
  // with the decoder's message; an over-limit message (net::ErrReadLimit), a
  // missed deadline (net::ErrTimeout) and a closed connection fail as the
  // connection reports them. On failure no fields are returned.
  util::Result<Envelope> ReadEnvelope();

  // A message longer than n bytes fails the next read and ends the connection.
  void SetReadLimit(std::size_t n) { conn_->SetReadLimit(n); }
  void SetReadDeadline(net::Clock::time_point t) { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::Clock::time_point t) { conn_->SetWriteDeadline(t); }
  // Closes the network connection at once, without a closing handshake; a
  // read or write in progress fails. Safe from any task.
  void Close() { conn_->Close(); }

  // The underlying connection, for the pong handler.
  net::WebSocket& Conn() { return *conn_; }

 private:
  std::unique_ptr<net::WebSocket> conn_;
  std::mutex wmu_;  // held for the whole of each write, ping included
};

}  // namespace vesk::protocol
