#include "protocol/endpoints.h"

#include <algorithm>

#include "util/codec.h"
#include "util/text.h"

namespace vesk::protocol {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += util::kHexUpper[c >> 4];
  out += util::kHexUpper[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string TrimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string RequestURL(std::string_view base, std::string_view path) {
  return TrimTrailingSlashes(base) + std::string(path);
}

std::string PairPageURL(std::string_view base, std::string_view token, std::string_view query) {
  std::string url = TrimTrailingSlashes(base) + "/pair/" + std::string(token);
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

std::string AgentWSURL(std::string_view server, std::string_view name) {
  std::string base;
  if (server.size() < 8) {
    base = "wss://" + std::string(server);
  } else if (util::StartsWith(server, "http://")) {
    base = "ws://" + std::string(server.substr(7));
  } else if (server.size() > 8 && util::StartsWith(server, "https://")) {
    base = "wss://" + std::string(server.substr(8));
  } else {
    base = "wss://" + std::string(server);
  }
  return base + std::string(kPathAgentWS) + "?name=" + QueryEscape(name);
}

std::string MachineE2EPubPath(std::string_view machine) {
  return std::string(kPathMachines) + "/" + PathEscape(machine) + "/e2epub";
}

std::string AuditPath(long long limit, std::string_view machine_filter) {
  std::string path = std::string(kPathAudit) + "?limit=" + std::to_string(limit);
  if (!machine_filter.empty() && machine_filter != "*") {
    path += "&machine=";
    path += QueryEscape(machine_filter);
  }
  return path;
}

std::string WSURLFrom(std::string_view base) {
  std::string b = TrimTrailingSlashes(base);
  if (util::StartsWith(b, "https://")) return "wss://" + b.substr(8);
  if (util::StartsWith(b, "http://")) return "ws://" + b.substr(7);
  return "wss://" + b;
}

std::string ConsoleStreamURL(std::string_view base, std::string_view machine) {
  return WSURLFrom(base) + std::string(kPathConsoleStream) + "?machine=" + QueryEscape(machine);
}

}  // namespace vesk::protocol
