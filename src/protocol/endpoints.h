#pragma once
// The control plane's endpoints: every request path the system uses and the
// URLs built from a configured base URL. Escaping: query components keep
// letters, digits and - _ . ~, write a space as '+' and every other byte as
// '%' with two upper-case hex digits; path segments additionally keep
// $ & + = : @ (a slash is escaped).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::protocol {

// Agent role (JSON bodies, no Authorization header).
inline constexpr std::string_view kPathPairStart = "/v1/pair/start";
inline constexpr std::string_view kPathPairStatus = "/v1/pair/status";
inline constexpr std::string_view kPathPairClaim = "/v1/pair/claim";
inline constexpr std::string_view kPathRegisterAPIKey = "/v1/register/apikey";
inline constexpr std::string_view kPathAgentWS = "/v1/agent/ws";
// Console role ("Authorization: Bearer <key>").
inline constexpr std::string_view kPathMachines = "/v1/machines";
inline constexpr std::string_view kPathExec = "/v1/exec";
inline constexpr std::string_view kPathAudit = "/v1/audit";
inline constexpr std::string_view kPathConsoleStream = "/v1/console/stream";

std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// "k1=v1&k2=v2" with the keys in ascending byte order, keys and values
// query-escaped; an empty list gives "".
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs);

// base without any trailing '/'.
std::string TrimTrailingSlashes(std::string_view base);
// An HTTP request URL: base without trailing '/' followed by path (which
// begins with "/v1/" and carries its query already escaped).
std::string RequestURL(std::string_view base, std::string_view path);

// The phone page: base without trailing '/' + "/pair/" + token, then '?' and
// the query when it is not empty. The token is used as received.
std::string PairPageURL(std::string_view base, std::string_view token, std::string_view query);

// The agent's WebSocket address. The scheme comes from Server by the first
// matching rule: shorter than 8 characters: "wss://" + Server; "http://...":
// "ws://" + the rest; longer than 8 and "https://...": "wss://" + the rest;
// otherwise "wss://" + Server. Then "/v1/agent/ws?name=" + the escaped name.
// A trailing '/' of Server is kept (the path then begins with "//").
std::string AgentWSURL(std::string_view server, std::string_view name);

// "/v1/machines/" + the name as one escaped path segment + "/e2epub".
std::string MachineE2EPubPath(std::string_view machine);

// "/v1/audit?limit=<n>", plus "&machine=" and the escaped filter unless the
// filter is empty or "*".
std::string AuditPath(long long limit, std::string_view machine_filter);

// The console stream's WebSocket base: every trailing '/' removed, then a
// leading "https://" becomes "wss://", "http://" becomes "ws://" (exact,
// lower case), anything else gets "wss://" in front.
std::string WSURLFrom(std::string_view base);
// WSURLFrom(base) + "/v1/console/stream?machine=" + the escaped name.
std::string ConsoleStreamURL(std::string_view base, std::string_view machine);

}  // namespace vesk::protocol
