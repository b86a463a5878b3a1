#include "admin.h"

#include <sstream>

#include "crypto/crypto.h"
#include "identity.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "policy/policy.h"
#include "store.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/text.h"

namespace vesk::server {

namespace {

constexpr std::size_t kMaxPolicyBytes = 65536;

util::Status usage(std::string_view text) { return util::Errorf("usage: vesk-server %s", text); }

util::Result<std::unique_ptr<Store>> open(const std::string& dir) { return Store::Open(dir); }

std::string exitText(const std::optional<std::int64_t>& code) {
  return code ? std::to_string(*code) : "-";
}

util::Status machineEvent(const std::string& dir, const std::vector<std::string>& args,
                          bool revoke) {
  if (args.size() != 1) return usage(revoke ? "revoke-machine <name>" : "delete-machine <name>");
  auto store = open(dir);
  if (!store) return store.error();
  auto done = EndMachine(**store, args[0], revoke, Actor{});
  if (!done) return done.error();
  if (!*done) return util::Errorf("no machine named %q", args[0]);
  platform::WriteOut(util::Sprintf("%s %q\n", revoke ? "revoked" : "deleted", args[0]));
  return util::Ok();
}

std::string shownCommand(const Approval& a) {
  if (a.argv.empty()) return a.command;
  return util::Join(a.argv, " ");
}

}  // namespace

std::string Actor::DecidedBy() const {
  return key_name.empty() ? "admin (command line)" : key_name + " (web)";
}

std::string Actor::Source(std::string_view action) const {
  return std::string(action) + ":" + (key_name.empty() ? "command-line" : key_name);
}

util::Result<bool> DecideApproval(Store& store, std::int64_t id, bool approve, const Actor& by) {
  auto done = store.Decide(id, approve, by.DecidedBy());
  if (!done || !*done) return done;
  if (auto st = store.AddEvent("approval", ""); !st) return st.error();
  auto a = store.GetApproval(id);
  if (!a) return a.error();
  AuditEntry e;
  e.key_name = by.key_name.empty() ? "admin" : by.key_name;
  e.machine = *a ? (*a)->machine : "";
  e.command = util::Sprintf("approval %d: %s", id, *a ? shownCommand(**a) : std::string());
  e.source = by.Source(approve ? "approve" : "deny");
  if (auto st = store.AddAudit(e); !st) return st.error();
  return true;
}

util::Result<bool> EndMachine(Store& store, const std::string& name, bool revoke, const Actor& by) {
  auto done = revoke ? store.Revoke(name) : store.DeleteMachine(name);
  if (!done || !*done) return done;
  if (auto st = store.AddEvent(revoke ? "revoke" : "delete", name); !st) return st.error();
  AuditEntry e;
  e.key_name = by.key_name.empty() ? "admin" : by.key_name;
  e.machine = name;
  e.command = (revoke ? "revoke-machine " : "delete-machine ") + name;
  e.source = by.Source(revoke ? "revoke" : "delete");
  if (auto st = store.AddAudit(e); !st) return st.error();
  return true;
}

util::Status AddApiKey(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("add-api-key <name> <scopes>  (scopes: enroll,console,admin)");
  std::vector<std::string> scopes;
  std::stringstream in(args[1]);
  for (std::string s; std::getline(in, s, ',');) {
    if (s.empty()) continue;
    if (s != "enroll" && s != "console" && s != "admin") {
      return util::Errorf("unknown scope %q (use enroll, console or admin)", s);
    }
    scopes.push_back(s);
  }
  if (scopes.empty() || args[0].empty()) return usage("add-api-key <name> <scopes>");
  auto store = open(dir);
  if (!store) return store.error();
  auto key = (*store)->AddApiKey(args[0], scopes);
  if (!key) return key.error();
  platform::WriteOut(util::Sprintf("API key %q (%s), shown this once:\n%s\n", args[0],
                                   util::Join(scopes, ","), *key));
  return util::Ok();
}

util::Status RevokeMachine(const std::string& dir, const std::vector<std::string>& args) {
  return machineEvent(dir, args, true);
}

util::Status DeleteMachine(const std::string& dir, const std::vector<std::string>& args) {
  return machineEvent(dir, args, false);
}

util::Status SetPolicy(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("set-policy <file|->");
  std::string rules;
  if (args[0] == "-") {
    while (!platform::StdinAtEOF()) {
      rules += platform::ReadLine();
      if (rules.size() > kMaxPolicyBytes) break;
    }
  } else {
    auto text = platform::ReadFile(args[0]);
    if (!text) return text.error();
    rules = std::move(*text);
  }
  if (rules.size() > kMaxPolicyBytes) {
    return util::Errorf("policy is %d bytes (agents accept at most %d)", rules.size(),
                        kMaxPolicyBytes);
  }
  auto store = open(dir);
  if (!store) return store.error();
  if (auto st = (*store)->SetSetting(kSettingPolicy, rules); !st) return st;
  if (auto st = (*store)->AddEvent("policy", ""); !st) return st;
  policy::Policy p;
  const auto ignored = p.Replace(rules);
  const auto described = p.Describe();
  platform::WriteOut(util::Sprintf("fleet policy %s: %s\n", policy::Fingerprint(rules),
                                   described.empty() ? "none" : util::Join(described, " ")));
  if (auto w = policy::IgnoredWarning(ignored); !w.empty())
    platform::WriteErr("vesk-server: " + w + "\n");
  return util::Ok();
}

util::Status SetE2E(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return usage("set-e2e on|off");
  auto store = open(dir);
  if (!store) return store.error();
  if (auto st = (*store)->SetSetting(kSettingE2E, args[0]); !st) return st;
  platform::WriteOut("sealed commands " + std::string(args[0] == "on" ? "allowed" : "refused") +
                     "\n");
  return util::Ok();
}

util::Status Pending(const std::string& dir, const std::vector<std::string>& args) {
  if (!args.empty()) return usage("pending");
  auto store = open(dir);
  if (!store) return store.error();
  auto list = (*store)->Approvals(true);
  if (!list) return list.error();
  for (const auto& a : *list) {
    const std::string cmd = a.argv.empty() ? util::Quote(a.command)
                                           : "argv " + util::Join(
                                                           [&] {
                                                             std::vector<std::string> q;
                                                             for (const auto& x : a.argv)
                                                               q.push_back(util::Quote(x));
                                                             return q;
                                                           }(),
                                                           " ");
    platform::WriteOut(util::Sprintf("%-6d %s  %-16s key=%-12s %s\n    reason: %s\n", a.id,
                                     a.created_at, a.machine, a.key_name, cmd, a.reason));
  }
  return util::Ok();
}

util::Status Decide(const std::string& dir, const std::vector<std::string>& args, bool approve) {
  if (args.size() != 1) return usage(approve ? "approve <id>" : "deny <id>");
  std::int64_t id = 0;
  try {
    id = std::stoll(args[0]);
  } catch (const std::exception&) {
    return util::Errorf("not an approval id: %q", args[0]);
  }
  auto store = open(dir);
  if (!store) return store.error();
  auto done = DecideApproval(**store, id, approve, Actor{});
  if (!done) return done.error();
  if (!*done) return util::Errorf("no pending approval %d", id);
  platform::WriteOut(util::Sprintf("%s approval %d\n", approve ? "approved" : "denied", id));
  return util::Ok();
}

util::Status PushUpdate(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 3) return usage("push-update <machine> <exe> <version>");
  auto store = open(dir);
  if (!store) return store.error();
  auto m = (*store)->GetMachine(args[0]);
  if (!m) return m.error();
  if (!*m) return util::Errorf("no machine named %q", args[0]);
  auto data = platform::ReadFile(args[1]);
  if (!data) return data.error();
  if (data->empty()) return util::Errorf("%s is empty", args[1]);
  auto identity = Identity::LoadOrCreate(dir);
  if (!identity) return identity.error();
  const std::string sha = util::HexEncode(crypto::Sha256(*data));
  auto sig = identity->Sign(args[2] + "|" + sha);
  if (!sig) return sig.error();
  const std::string updates = platform::JoinPath(dir, "updates");
  if (auto st = platform::MakeDirs(updates); !st) return st;
  const std::string path = platform::JoinPath(updates, sha);
  if (auto st = platform::WriteFileAtomic(path, *data, 0600); !st) return st;
  if (auto st = (*store)->PutUpdate({args[0], args[2], sha, util::Base64Encode(*sig), path}); !st) {
    return st;
  }
  if (auto st = (*store)->AddEvent("update", args[0]); !st) return st;
  platform::WriteOut(util::Sprintf("update %s (sha256 %s) queued for %q\n", args[2], sha, args[0]));
  return util::Ok();
}

util::Status ListMachines(const std::string& dir, const std::vector<std::string>& args) {
  if (!args.empty()) return usage("machines");
  auto store = open(dir);
  if (!store) return store.error();
  auto list = (*store)->Machines();
  if (!list) return list.error();
  platform::WriteOut(util::Sprintf("%-24s %-9s %-10s %-20s %-12s %-18s %s\n", "NAME", "STATE",
                                   "KIND", "LAST SEEN", "AGENT", "POLICY ACK", "HOSTNAME"));
  for (const auto& m : *list) {
    const char* state = m.revoked ? "revoked" : m.retired ? "retired" : "enrolled";
    std::string ack = "-";
    if (auto a = (*store)->GetAck(m.name); a && *a) {
      ack = (*a)->second.empty() ? (*a)->first : "refused: " + (*a)->second;
    }
    platform::WriteOut(util::Sprintf("%-24s %-9s %-10s %-20s %-12s %-18s %s\n", m.name, state,
                                     m.temporary ? "temporary" : "permanent",
                                     m.last_seen.empty() ? "never" : m.last_seen, m.agent_version,
                                     ack, m.hostname));
  }
  return util::Ok();
}

util::Status ListAudit(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() > 2) return usage("audit [machine] [limit]");
  std::int64_t limit = 50;
  if (args.size() == 2) {
    try {
      limit = std::stoll(args[1]);
    } catch (const std::exception&) {
      return util::Errorf("not a number: %q", args[1]);
    }
  }
  auto store = open(dir);
  if (!store) return store.error();
  auto list = (*store)->Audit(args.empty() || args[0] == "*" ? "" : args[0], limit);
  if (!list) return list.error();
  for (const auto& e : *list) {
    platform::WriteOut(util::Sprintf("%s  %-16s exit=%-4s %6dms key=%-12s src=%-20s %s\n", e.ts,
                                     e.machine, exitText(e.exit_code), e.duration_ms, e.key_name,
                                     e.source, e.sealed ? "(sealed)" : util::Quote(e.command)));
  }
  return util::Ok();
}

}  // namespace vesk::server
