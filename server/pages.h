#pragma once
// Server-rendered HTML: plain forms, no scripts, every outside string escaped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server.h"

namespace vesk::server {

std::string HtmlEscape(std::string_view text);

// Decodes application/x-www-form-urlencoded text or a URL query ('+' is a
// space); malformed escapes are kept as they are.
std::vector<std::pair<std::string, std::string>>
ParseForm(std::string_view text);
std::string
FormValue(const std::vector<std::pair<std::string, std::string>> &form,
          std::string_view key);

// A whole page: title, body HTML, status, with headers that forbid scripts,
// framing and caching.
net::ServerResponse HtmlPage(int status, std::string_view title,
                             const std::string &body);

struct PairForm {
  std::string token, org, name; // prefill
  std::string hostname, os, arch, agent_version, expires;
  std::string error; // shown above the form when not empty
};
// The phone page for a pending pairing.
std::string PairFormBody(const PairForm &form);

} // namespace vesk::server
