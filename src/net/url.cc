#include "net/url.h"

#include "util/format.h"
#include "util/text.h"

namespace vesk::net {
namespace {

std::uint16_t defaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Splits off "#fragment" and makes sure the target starts with '/'.
std::string normaliseTarget(std::string_view rest) {
  std::string t(rest.substr(0, rest.find('#')));
  if (t.empty() || t[0] != '/') t.insert(0, "/");
  return t;
}

}  // namespace

bool Url::Secure() const { return scheme == "https" || scheme == "wss"; }

std::string Url::HostHeader() const {
  std::string h = bracketed(host);
  if (port != defaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::Authority() const { return bracketed(host) + ":" + std::to_string(port); }

std::string Url::String() const { return scheme + "://" + HostHeader() + target; }

util::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) { return util::Errorf("parse %q: %s", text, why); };
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return fail("invalid character in URL");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  Url u;
  u.scheme = util::AsciiLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return util::Errorf("parse %q: unsupported protocol scheme %q", text, u.scheme);
  }
  std::string_view rest = text.substr(sep + 3);
  const auto authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  const std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view portText;
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after IPv6 host");
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    const auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(auth.substr(0, colon));
      portText = auth.substr(colon + 1);
      hasPort = true;
    } else {
      u.host = std::string(auth);
    }
    if (u.host.find_first_of("[]") != std::string::npos) return fail("invalid host");
  }
  if (u.host.empty()) return fail("missing host");
  u.port = defaultPort(u.scheme);
  if (hasPort && !portText.empty()) {
    unsigned long p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || p > 65535)
        return util::Errorf("parse %q: invalid port %q", text, portText);
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return util::Errorf("parse %q: invalid port %q", text, portText);
    u.port = static_cast<std::uint16_t>(p);
    u.explicit_port = true;
  }
  u.target = normaliseTarget(tail);
  return u;
}

util::Result<Url> ResolveReference(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return ParseUrl(location);
  if (util::StartsWith(location, "//")) return ParseUrl(base.scheme + ":" + std::string(location));
  for (unsigned char c : location) {
    if (c <= 0x20 || c == 0x7f) return util::Errorf("parse %q: invalid character in URL", location);
  }
  Url u = base;
  if (!location.empty() && location[0] == '/') {
    u.target = normaliseTarget(location);
  } else if (!location.empty() && location[0] == '?') {
    u.target = base.target.substr(0, base.target.find('?')) + normaliseTarget(location).substr(1);
  } else if (location.empty() || location[0] == '#') {
    u.target = base.target;
  } else {
    std::string path = base.target.substr(0, base.target.find('?'));
    path = path.substr(0, path.rfind('/') + 1);
    u.target = normaliseTarget(path + std::string(location));
  }
  return u;
}

}  // namespace vesk::net
