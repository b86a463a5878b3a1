#include "console/listing.h"

#include <functional>

#include "console/exec.h"
#include "json/json.h"
#include "platform/stdio.h"
#include "protocol/endpoints.h"
#include "util/format.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vesk::console {
namespace {

constexpr std::size_t kOneLineMax = 117;

util::Status decodeList(
    std::string&& body, std::string_view member,
    const std::function<util::Status(const json::Value&, std::string_view)>& one) {
  return json::DecodeOwned(
      std::move(body),
      {{member, json::Custom([&](const json::Value& v, std::string_view path) -> util::Status {
          if (v.kind() != json::Value::Kind::kArray) {
            return util::Error::New(util::Sprintf("cannot decode value into list field %q", path));
          }
          for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string item = util::Sprintf("%s[%d]", path, i);
            if (auto st = one(v.at(i), item); !st) return st;
          }
          return util::Ok();
        })}});
}

std::string forTerminal(std::string text) {
  return SafeForTerminal(std::move(text), platform::Stream::kStdout);
}

}  // namespace

util::Result<std::vector<MachineInfo>> ListMachines(const Client& client) {
  auto body = client.Do("GET", protocol::kPathMachines);
  if (!body) return body.error();
  std::vector<MachineInfo> out;
  auto st =
      decodeList(std::move(*body), "machines", [&](const json::Value& v, std::string_view path) {
        MachineInfo m;
        if (auto st = json::DecodeObject(v,
                                         {{"name", &m.Name},
                                          {"hostname", &m.Hostname},
                                          {"os", &m.OS},
                                          {"arch", &m.Arch},
                                          {"online", &m.Online},
                                          {"agent_version", &m.AgentVer},
                                          {"created_at", &m.CreatedAt},
                                          {"e2e", &m.E2E},
                                          {"blocked", &m.Blocked}},
                                         path);
            !st) {
          return st;
        }
        out.push_back(std::move(m));
        return util::Ok();
      });
  if (!st) return st.error();
  return out;
}

std::string FleetTable(const std::vector<MachineInfo>& machines) {
  if (machines.empty()) return "no machines enrolled\n";
  constexpr const char* kRow = "%-20s %-8s %-10s %-18s %-8s %s\n";
  std::string out = util::Sprintf(kRow, "NAME", "STATE", "OS/ARCH", "HOSTNAME", "E2E", "AGENT");
  for (const auto& m : machines) {
    const char* state = m.Blocked ? "blocked" : m.Online ? "online" : "offline";
    out += util::Sprintf(kRow, m.Name, state, forTerminal(m.OS + "/" + m.Arch),
                         forTerminal(m.Hostname), m.E2E == "off" ? "e2e=off" : "e2e=on",
                         forTerminal(m.AgentVer));
  }
  return out;
}

int Audit(const Client& client, std::string_view machine_filter, long long count) {
  auto body = client.Do("GET", protocol::AuditPath(count, machine_filter));
  std::vector<AuditEntry> entries;
  util::Status st =
      body ? decodeList(std::move(*body), "entries",
                        [&](const json::Value& v, std::string_view path) {
                          AuditEntry e;
                          if (auto st = json::DecodeObject(v,
                                                           {{"ts", &e.TS},
                                                            {"machine", &e.Machine},
                                                            {"command", &e.Command},
                                                            {"source", &e.Source},
                                                            {"exit_code", &e.ExitCode}},
                                                           path);
                              !st) {
                            return st;
                          }
                          entries.push_back(std::move(e));
                          return util::Ok();
                        })
           : util::Status(body.error());
  if (!st) {
    platform::WriteErr(util::MessageLine(st.error().message()));
    return 3;
  }
  std::string out;
  for (const auto& e : entries) {
    const std::string code = e.ExitCode ? std::to_string(*e.ExitCode) : "-";
    out += util::Sprintf("%s  %-16s exit=%-4s src=%-24s %s\n", e.TS, e.Machine, code, e.Source,
                         OneLine(e.Command));
  }
  platform::WriteOut(out);
  return 0;
}

std::string OneLine(std::string_view command) {
  std::string s;
  s.reserve(command.size());
  for (char c : command) {
    if (c == '\n') {
      s += " \xE2\x8F\x8E ";
    } else {
      s += c;
    }
  }
  if (util::RuneCount(s) <= kOneLineMax) return s;
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n < kOneLineMax; ++n) {
    util::Rune r = util::DecodeRune(s, i);
    util::AppendRune(out, r.cp);
    i += r.len;
  }
  return out + "...";
}

}  // namespace vesk::console
