#pragma once
// Absolute http(s) and ws(s) URLs split into what a connection needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::net {

struct Url {
  std::string scheme;      // lower case: "http", "https", "ws" or "wss"
  std::string host;        // as written; an IPv6 literal without brackets
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  bool explicit_port = false;
  std::string target;    // path and query ("/" when absent); no fragment
  std::string userinfo;  // "user:password" before '@', raw; usually empty

  // https and wss.
  bool Secure() const;
  // host, plus ":port" when the port is not the scheme's default; IPv6 in
  // brackets. The value of the Host header.
  std::string HostHeader() const;
  // host:port always (IPv6 in brackets): the CONNECT authority.
  std::string Authority() const;
  // scheme://HostHeader()target, without userinfo.
  std::string String() const;
};

// Parses an absolute URL of scheme http, https, ws or wss (scheme matched
// case-insensitively). Fails with a message naming the URL on an unknown or
// missing scheme, an empty host, a port outside 1..65535, an unterminated
// IPv6 bracket or control characters and spaces in the URL.
util::Result<Url> ParseUrl(std::string_view text);

// Resolves a redirect's Location against the URL that answered: absolute
// URLs, "//host/path", "/path" and relative paths.
util::Result<Url> ResolveReference(const Url& base, std::string_view location);

}  // namespace vesk::net
