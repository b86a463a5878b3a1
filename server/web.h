#pragma once
// The operator pages under /ui/: sign-in with an admin-scope API key, the
// approvals panel, the fleet and the audit log, as plain server-rendered
// HTML that works without scripts.
//
// A session is a random token in an HttpOnly, SameSite=Strict cookie (Secure
// under TLS) that lasts 12 hours or until sign-out; the store keeps only its
// SHA-256. Every form carries the session's CSRF token and every POST is
// refused unless it matches; the sign-in form uses a short-lived cookie of
// its own for the same purpose. The API key typed at sign-in is never sent
// back.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "net/server.h"

namespace vesk::server {

class Store;

inline constexpr std::string_view kWebPrefix = "/ui/";

struct WebOptions {
  bool secure_cookies = false;  // the server speaks TLS
  std::chrono::seconds session_lifetime{12 * 3600};
  // Whether a machine's agent is connected now.
  std::function<bool(const std::string& machine)> online;
};

// Answers a request whose path begins with kWebPrefix (or is "/ui").
net::ServerResponse ServeWebPage(Store& store, const WebOptions& options,
                                 const net::ServerRequest& request);

}  // namespace vesk::server
