#pragma once
// The agent's connection to the control plane: dial the agent endpoint,
// prove the machine's identity and check the control plane's in the hello
// exchange, keep the connection alive, hand each frame to its handler, and
// reconnect with jittered exponential backoff until the machine is revoked
// or deleted, a self-update has started its successor, or the session
// control says stop.
//
// Entry points:
//   Run(dir)                      `vesk run`: loads config, keys and the
//                                 local policy, then ServeLoop with
//                                 SessionCtl::Absent().
//   ServeLoop(keys, session, opt) the loop itself. A temporary session passes
//                                 keys held in memory and its SessionCtl:
//                                 session.ShutDown() ends the loop (the reader
//                                 fails on the closed connection, a backoff
//                                 pause is cut short, no new dial happens).
//   DialAndServe(...)             one connection, dial to close.
// Self-update plugs in through Options::update (default: HandleUpdate of
// agent/update.h).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/session_ctl.h"
#include "agent/state.h"
#include "net/transport.h"
#include "protocol/records.h"
#include "util/error.h"

namespace vesk::agent {

// The outcomes of one connection that stop the loop, compared by identity.
extern const util::Error ErrShutdown;        // "shutdown"
extern const util::Error ErrMachineRevoked;  // "machine revoked"
extern const util::Error ErrMachineDeleted;  // "machine deleted"

// What the loop serves with: read-only while it runs.
struct AgentKeys {
  Config config;
  Identity identity;
  // The sealing key pair; null refuses sealed commands.
  const e2e::KeyPair* e2e = nullptr;
};

// The waits of the loop and of the commands it runs. The defaults are the
// product's; tests shorten them.
struct Timings {
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(2);
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(120);
  // A connection that lived longer than this restarts the backoff at its base.
  std::chrono::nanoseconds backoff_reset = std::chrono::seconds(120);
  std::chrono::nanoseconds handshake = std::chrono::seconds(45);
  // Each of the two reads of the hello exchange.
  std::chrono::nanoseconds hello_read = std::chrono::seconds(90);
  // No frame and no pong for this long ends the connection.
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(90);
  std::chrono::nanoseconds ping_every = std::chrono::seconds(30);
  // How long a command waits for one of the connection's slots.
  std::chrono::nanoseconds slot_wait = std::chrono::seconds(10);
  // One-shot commands: the limit when the frame gives none, and how long the
  // output pipes may stay open after the process exited.
  std::chrono::nanoseconds exec_default_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds exec_drain = std::chrono::seconds(10);
  // Live streams: the limit, and each of the two waits for the readers.
  std::chrono::nanoseconds stream_limit = std::chrono::seconds(900);
  std::chrono::nanoseconds stream_reader_wait = std::chrono::seconds(2);
  // An agent with no command running for this long gives its freed buffers
  // back to the system.
  std::chrono::nanoseconds idle_trim = std::chrono::seconds(2);
};

// The update handler: given the configuration and the `update` frame. It
// returns ErrShutdown once it has started the new executable; any other error
// is logged as "agent: update failed: %v" and the connection goes on.
using UpdateHandler =
    std::function<util::Status(const Config& cfg, const protocol::Envelope& frame)>;

struct LoopOptions {
  Timings timings;
  // Dial settings (tests add their CA here; proxies come from the
  // environment unless set).
  net::TransportOptions transport;
  UpdateHandler update;  // empty: HandleUpdate
};

// The agent endpoint's address for a configured server and machine name.
std::string AgentEndpoint(const std::string& server, const std::string& name);

// `vesk run`: loads config.json, agent.key and e2e.key from dir (in that
// order) and the local policy, and returns the first load error unchanged;
// then serves until the loop stops, which returns success.
util::Status Run(const std::string& dir);
util::Status Run(const std::string& dir, const LoopOptions& options);

// Reconnects until revoked, deleted, shut down (update or session) or the
// session stops. Always returns success.
util::Status ServeLoop(const AgentKeys& keys, SessionCtl& session, const LoopOptions& options);

// One connection from dial to close. Returns ErrShutdown, ErrMachineRevoked,
// ErrMachineDeleted, or the error that ended the connection.
util::Status DialAndServe(const AgentKeys& keys, SessionCtl& session, const LoopOptions& options);

}  // namespace vesk::agent
