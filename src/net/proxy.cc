#include "net/proxy.h"

#include <cstdlib>

#include "util/format.h"
#include "util/text.h"
#include "util/unicode.h"

namespace vesk::net {
namespace {

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// One NO_PROXY entry against a lower-cased host and its port.
bool entryMatches(std::string_view entry, const std::string& host, std::uint16_t port) {
  std::string_view name = entry;
  std::string_view portText;
  if (!entry.empty() && entry[0] == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    if (entry.size() > close + 2 && entry[close + 1] == ':') portText = entry.substr(close + 2);
  } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
    name = entry.substr(0, entry.find(':'));
    portText = entry.substr(entry.find(':') + 1);
  }
  if (!portText.empty() && portText != std::to_string(port)) return false;
  if (util::StartsWith(name, "*.")) name.remove_prefix(1);
  if (!name.empty() && name[0] == '.') {
    return util::EndsWith(host, name) || host == name.substr(1);
  }
  return host == name || util::EndsWith(host, "." + std::string(name));
}

}  // namespace

ProxyConfig ProxyConfigFromEnvironment() {
  ProxyConfig c;
  c.http_proxy = env("HTTP_PROXY", "http_proxy");
  c.https_proxy = env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = env("NO_PROXY", "no_proxy");
  return c;
}

util::Result<std::optional<Url>> ProxyFor(const ProxyConfig& config, const Url& target) {
  const std::string& value = target.Secure() ? config.https_proxy : config.http_proxy;
  if (util::TrimSpace(value).empty()) return std::optional<Url>();
  const std::string host = util::AsciiLower(target.host);
  std::string_view list = config.no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = util::AsciiLower(util::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || entryMatches(entry, host, target.port)) return std::optional<Url>();
  }
  std::string text(util::TrimSpace(value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseUrl(text);
  if (!u) return util::Errorf("invalid proxy address %q: %w", value, u.error());
  if (u->scheme != "http") {
    return util::Errorf("invalid proxy address %q: proxy scheme %q is not supported", value,
                        u->scheme);
  }
  return std::optional<Url>(std::move(*u));
}

}  // namespace vesk::net
