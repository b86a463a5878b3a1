#pragma once
// Read-only views of the control plane's records: the fleet table and the
// audit log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/client.h"

namespace vesk::console {

// One machine of GET /v1/machines.
struct MachineInfo {
  std::string Name;       // name
  std::string Hostname;   // hostname
  std::string OS;         // os
  std::string Arch;       // arch
  bool Online = false;    // online
  std::string AgentVer;   // agent_version
  std::string CreatedAt;  // created_at
  std::string E2E;        // e2e: "off" means sealing is off
  bool Blocked = false;   // blocked
};

// One entry of GET /v1/audit.
struct AuditEntry {
  std::string TS;                        // ts
  std::string Machine;                   // machine
  std::string Command;                   // command
  std::string Source;                    // source
  std::optional<std::int64_t> ExitCode;  // exit_code; null while unknown
};

// GET /v1/machines; the request's or the decoder's error.
util::Result<std::vector<MachineInfo>> ListMachines(const Client& client);

// The fleet table (header and one row per machine), or "no machines
// enrolled\n" for an empty fleet. Remote texts pass through SafeForTerminal
// for standard output.
std::string FleetTable(const std::vector<MachineInfo>& machines);

// Prints up to `count` audit entries (all machines for "" or "*"); 0 after
// the listing, 3 with "vesk: <error>" when the request failed.
int Audit(const Client& client, std::string_view machine_filter, long long count);

// A command on one bounded line: each line feed as " ⏎ ", then cut to 117
// code points followed by "..." when longer.
std::string OneLine(std::string_view command);

}  // namespace vesk::console
