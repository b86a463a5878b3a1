#pragma once
// The pieces of the self-update, exposed for tests.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/state.h"
#include "net/transport.h"
#include "protocol/records.h"
#include "util/error.h"

namespace vesk::agent::detail {

inline constexpr std::size_t kMaxUpdateSize = 256u << 20;

// What the update touches in the world, replaceable in tests.
struct UpdateHooks {
  std::string executable;  // empty: the running executable
  // Starts the new executable with the single argument "run"; empty: a
  // detached process inheriting environment, directory and streams.
  std::function<util::Status(const std::string& exe)> restart;
  net::TransportOptions transport;
  std::size_t max_size = kMaxUpdateSize;  // largest executable accepted
};

// In this order, nothing fetched before the signature over version + "|" +
// sha256 verifies with the pinned key: payload, pinned key, signature,
// executable (inline data, else an https download), size, digest, swap,
// restart. Returns ErrShutdown after the restart; every failure before the
// swap leaves the executable untouched.
util::Status HandleUpdate(const Config& cfg, const protocol::Envelope& frame,
                          const UpdateHooks& hooks);

// GET url within 120 s (redirects followed, at most 10), status 200 only
// ("update fetch: <code>" otherwise), body cut at max_size (256 MiB).
util::Result<std::string> FetchUpdate(const std::string& url,
                                      const net::TransportOptions& transport = {},
                                      std::size_t max_size = kMaxUpdateSize);

// The 32 bytes of a hex key (either case), or nullopt.
std::optional<std::string> ParsePubKey(std::string_view hex);

// Writes data beside exe as exe + ".new" (mode 0755, flushed to disk), then
// renames it onto exe. When that rename fails (a running executable on
// Windows), exe moves to exe + ".old" first.
util::Status SwapExecutable(const std::string& exe, std::string_view data);

}  // namespace vesk::agent::detail
