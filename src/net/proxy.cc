#include "net/proxy.h"

#include <cctype>
#include <cstdlib>

#include "util/format.h"

namespace vesk::net {
namespace {

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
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
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (!name.empty() && name[0] == '.') {
    return endsWith(host, name) || host == name.substr(1);
  }
  return host == name || endsWith(host, "." + std::string(name));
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
  if (trim(value).empty()) return std::optional<Url>();
  const std::string host = lower(target.host);
  std::string_view list = config.no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || entryMatches(entry, host, target.port)) return std::optional<Url>();
  }
  std::string text(trim(value));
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
