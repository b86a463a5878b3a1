#pragma once
// The console's client of the control plane: every request but the live
// stream goes through Client::Do. One connection per request, never a body
// sent twice, 720 s for a whole request, answers capped at 128 MiB.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "console/config.h"
#include "console/pins.h"
#include "net/http.h"
#include "util/error.h"

namespace vesk::console {

inline constexpr std::chrono::seconds kRequestTimeout{720};
inline constexpr std::size_t kMaxAnswer = 128u << 20;

// An unsuccessful answer (status 300 or more, or 202). Its error's text is
// exactly Msg.
struct ApiError {
  int Status = 0;
  std::string Msg;
};
util::Error MakeApiError(int status, std::string msg);
// The ApiError in err or in any error it wraps.
std::optional<ApiError> AsApiError(const util::Error& err);

struct ClientOptions {
  // Proxy, time-outs and extra trusted roots; the environment's proxy by
  // default.
  net::TransportOptions transport;
  // The whole of each request.
  std::chrono::milliseconds timeout = kRequestTimeout;
};

class Client {
 public:
  // Opens no connection and never fails.
  explicit Client(Config cfg, ClientOptions options = {});

  // The request for method and path (which begins with "/v1/" and carries
  // its query already escaped): server URL without trailing '/' + path,
  // "Authorization: Bearer <key>", and with a JSON body its Content-Type.
  net::Request NewRequest(std::string_view method, std::string_view path,
                          std::optional<std::string> json_body) const;

  // Sends one request and gives the answer's body on success (2xx but 202).
  // Fails with the transport's error; "server response exceeded 128 MiB"
  // when the body reaches kMaxAnswer bytes; an ApiError for status >= 300 or
  // 202, its message the answer's "error", else "pending approval: <reason>"
  // for status "pending_approval", else "server returned <status>". A body
  // cut short by a read failure is used as far as it arrived.
  util::Result<std::string> Do(std::string_view method, std::string_view path,
                               std::optional<std::string> json_body = std::nullopt) const;

  // GET /v1/machines/<name as an escaped path segment>/e2epub.
  util::Result<E2ETarget> MachineE2EPub(std::string_view machine) const;

  struct TrustOutcome {
    std::string Fingerprint;  // of the key now pinned
    std::string Previous;     // of the key pinned before, or ""
  };
  // Fetches the machine's key and pins it, replacing any earlier pin. Fails
  // with the request's error, or when sealing is disabled for the machine
  // or it has no key.
  util::Result<TrustOutcome> TrustMachine(const std::string& machine) const;

  struct PinDetails {
    std::string Fingerprint;
    std::string PinnedAt;
    std::string Org;
  };
  // nullopt when the machine has no pin.
  util::Result<std::optional<PinDetails>> PinnedKey(const std::string& machine) const;

  const Config& config() const { return cfg_; }
  const ClientOptions& options() const { return options_; }
  const PinStore& pins() const { return pins_; }

 private:
  Config cfg_;
  ClientOptions options_;
  PinStore pins_;
};

// LoadConfig, then a Client for it; the load error unchanged.
util::Result<Client> DefaultClient();

}  // namespace vesk::console
