#pragma once
// HTTP/1.1 client: one request per connection (no keep-alive), no automatic
// retry, an overall time limit, a cap on the body read, redirects per caller.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.h"
#include "util/error.h"

namespace vesk::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (ASCII case-insensitive), or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);

// The body grew past RequestOptions::max_body (and truncate_body is off).
inline const util::Error ErrBodyTooLarge = util::Error::Sentinel("response body too large");

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https://
  Headers headers;  // Host, Content-Length and Connection are set by Do
  // Present: sent with Content-Length (even when empty). A request with a
  // body is never sent twice: its redirects are returned, not followed.
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::string status_line;  // "403 Forbidden": code, space, reason phrase
  Headers headers;
  std::string body;
  bool truncated = false;  // body cut at max_body (truncate_body only)
  // keep_partial_body: why the body ended early (empty when it was whole).
  util::Error body_error;
  std::string url;  // the URL that gave this answer (after redirects)
};

struct RequestOptions {
  // The whole exchange: resolve, connect, proxy, TLS, send, answer and body
  // (every redirect hop included). Zero means no limit. Exceeding it fails
  // with an error wrapping ErrTimeout.
  std::chrono::milliseconds timeout{0};
  // Cap on the body read; zero means none. A body longer than max_body fails
  // with ErrBodyTooLarge (a body of exactly max_body bytes is fine), unless
  // truncate_body is set: then the first max_body bytes are kept, the rest is
  // not read and Response::truncated is set.
  std::size_t max_body = 0;
  bool truncate_body = false;
  // A failure while reading the body (time limit included) ends the body
  // instead of the request: the answer comes back with what arrived and
  // Response::body_error set.
  bool keep_partial_body = false;
  // Body-less requests follow 301/302/303/307/308 up to max_redirects hops
  // (more is an error); 303 turns into GET. Authorization and Cookie are
  // dropped when a hop goes to another host or port.
  bool follow_redirects = true;
  int max_redirects = 10;
  TransportOptions transport;
};

// Sends one request and reads the whole answer. Any answer status is a
// success here; errors are transport failures, each text beginning with the
// method and URL ("POST https://x/v1/exec: ..."), time limit and body cap
// included.
util::Result<Response> Do(const Request& request, const RequestOptions& options);

}  // namespace vesk::net
