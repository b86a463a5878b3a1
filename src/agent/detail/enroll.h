#pragma once
// The pieces of enrollment, exposed for tests and for the temporary session.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "net/transport.h"
#include "util/error.h"

namespace vesk::agent::detail {

// What enrollment needs from the world, replaceable in tests. The defaults
// are the real ones: standard output, the monotonic clock, real sleeps, the
// system's trust store and the environment's proxy settings.
struct EnrollHooks {
  std::function<void(std::string_view)> out;  // empty: standard output
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::nanoseconds poll_deadline = std::chrono::seconds(660);
  std::chrono::nanoseconds poll_pause = std::chrono::seconds(2);
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
  std::function<void(std::chrono::nanoseconds)> sleep;         // empty: sleep_for
  net::TransportOptions transport;
};

// The pairing flow: warning, start, banner with QR code, polling, claim.
// Saves nothing. `temporary` marks the claim as a temporary enrollment.
util::Result<Config> RegisterQRCore(const std::string& server, const std::string& org,
                                    const Identity& id, const e2e::KeyPair& e2e, bool temporary,
                                    const EnrollHooks& hooks = {});

// One register/apikey request. Saves nothing.
util::Result<Config> RegisterAPIKeyCore(const std::string& server, const std::string& api_key,
                                        const std::string& name, const std::string& org,
                                        const Identity& id, const e2e::KeyPair& e2e, bool temporary,
                                        const EnrollHooks& hooks = {});

// POSTs request_json to server (trailing '/' removed) + path within the time
// limit, reading at most 1 MiB of the answer. Below 300 the body goes to
// decode (when given) and its error is returned; from 300 on the result is
// "server: <error>" from an {"error": text} body, else "server returned
// <code>". Transport errors come back unchanged.
util::Status PostJSON(const std::string& server, std::string_view path,
                      const std::string& request_json,
                      const std::function<util::Status(std::string_view)>& decode,
                      const EnrollHooks& hooks = {});

// The phone page's query: name=<machine part>&org=<org>, each present only
// when not empty; "" when both are absent.
std::string PairPrefill(std::string_view org, std::string_view host);
// A machine-name part from a host name: lower case, domain cut, runs of
// anything but a-z and 0-9 as one '-', at most 48 characters, no '-' at
// either end. May be empty.
std::string SuggestMachinePart(std::string_view host);
// The plain-http warning (with its leading blank line) for a base URL that
// begins with exactly "http://"; "" otherwise.
std::string InsecureServerWarning(std::string_view server);

// The QR code of text (level M, smallest version, no boosting, mask by
// penalty) with a 4-module quiet zone; true is a dark module. Fails with the
// encoder's error when the text does not fit.
util::Result<std::vector<std::vector<bool>>> QrModules(std::string_view text);
// Two module rows per line: both light "█", both dark " ", light over dark
// "▀", dark over light "▄"; an odd last row alone: light "▀", dark " ".
std::string RenderQR(const std::vector<std::vector<bool>>& modules);

}  // namespace vesk::agent::detail
