#pragma once
// Proxy selection as users expect it from the environment.

#include <optional>
#include <string>

#include "net/url.h"
#include "util/error.h"

namespace vesk::net {

struct ProxyConfig {
  std::string http_proxy;   // used for http:// and ws://
  std::string https_proxy;  // used for https:// and wss://
  std::string no_proxy;     // comma list: "*", host names, ".domain" or
                            // "domain" suffixes, IP literals, optional ":port"
};

// HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy, the
// upper-case name first; an empty variable counts as unset.
ProxyConfig ProxyConfigFromEnvironment();

// The proxy for a target, or nullopt for a direct connection. A proxy value
// without a scheme means http://. Only http:// proxies are supported (CONNECT
// tunnels for https/wss/ws, absolute-form requests for http); any other proxy
// scheme, or a value that does not parse, is an error.
util::Result<std::optional<Url>> ProxyFor(const ProxyConfig& config, const Url& target);

}  // namespace vesk::net
