#include "agent/exec_policy.h"

#include <cstdlib>

#include "agent/state.h"
#include "platform/fs.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"

namespace vesk::agent {
namespace {

constexpr std::string_view kFleetPrefix =
    "blocked by the fleet-wide exec policy (enforced on this machine, where a sealed command "
    "is readable): ";

LocalPolicy::Source defaultSource() {
  return {
      [] {
        const char* v = std::getenv("VESK_POLICY");
        return std::string(v ? v : "");
      },
      [] { return StateDir(); },
      [](const std::string& path) { return platform::ReadFile(path); },
  };
}

}  // namespace

LocalPolicy::LocalPolicy() : LocalPolicy(defaultSource()) {}
LocalPolicy::LocalPolicy(Source source) : source_(std::move(source)) {}

void LocalPolicy::loadOnce() {
  std::call_once(once_, [this] {
    std::string rules = source_.policyEnv();
    std::string from = "VESK_POLICY";
    if (rules.empty()) {
      const std::string path = source_.stateDir() + "/policy.txt";
      util::Result<std::string> data = source_.readFile(path);
      if (!data) {
        if (util::Is(data.error(), platform::ErrNotExist)) {
          util::Logf("agent: local exec policy: none configured (%s absent, VESK_POLICY unset)",
                     path);
          return;
        }
        loadErr_ = util::Errorf("cannot read %s: %w", path, data.error());
        util::Logf("agent: local exec policy: %v — refusing every command rather than running "
                   "unguarded",
                   loadErr_);
        return;
      }
      policy::RulesFile file = policy::CheckRulesFile(*data);
      if (!file.unreadable.empty()) {
        loadErr_ = util::Errorf("cannot read %s: %s", path, file.unreadable);
        util::Logf("agent: local exec policy: %v — refusing every command rather than running "
                   "unguarded",
                   loadErr_);
        return;
      }
      if (file.bomStripped) {
        util::Logf("agent: local exec policy from %s: warning: dropped the UTF-8 byte-order mark "
                   "at the start of the file",
                   path);
      }
      rules = std::string(file.text);
      from = path;
    }
    std::vector<std::string> ignored = policy_.Replace(rules);
    std::vector<std::string> described = policy_.Describe();
    if (described.empty()) {
      util::Logf("agent: local exec policy from %s: none", from);
    } else {
      util::Logf("agent: local exec policy from %s: %s", from, util::Join(described, " "));
    }
    if (std::string warning = policy::IgnoredWarning(ignored); !warning.empty()) {
      util::Logf("agent: local exec policy from %s: %s", from, warning);
    }
  });
}

util::Status LocalPolicy::Load() {
  loadOnce();
  if (!loadErr_.empty()) return loadErr_;
  return util::Ok();
}

std::string LocalPolicy::Evaluate(std::string_view command,
                                  const std::vector<std::string>& argv) {
  loadOnce();
  if (!loadErr_.empty()) {
    return "denied by command policy (this machine's own policy could not be read: " +
           loadErr_.message() + ")";
  }
  return policy_.Evaluate(command, argv);
}

void FleetPolicy::install(std::string_view rules) {
  std::unique_lock lock(mu_);
  (void)policy_.Replace(rules);
}

std::string FleetPolicy::Evaluate(std::string_view command,
                                  const std::vector<std::string>& argv) const {
  std::shared_lock lock(mu_);
  return policy_.Evaluate(command, argv);
}

std::vector<std::string> FleetPolicy::Rules() const {
  std::shared_lock lock(mu_);
  return policy_.Describe();
}

LocalPolicy& lazyPolicy() {
  static LocalPolicy local;
  return local;
}

FleetPolicy& fleetPolicy() {
  static FleetPolicy fleet;
  return fleet;
}

util::Status LoadLocalPolicy() { return lazyPolicy().Load(); }

std::string checkCommand(std::string_view command, const std::vector<std::string>& argv,
                         bool fleetApproved) {
  return checkCommand(lazyPolicy(), fleetPolicy(), command, argv, fleetApproved);
}

std::string checkCommand(LocalPolicy& local, const FleetPolicy& fleet,
                         std::string_view command, const std::vector<std::string>& argv,
                         bool fleetApproved) {
  if (std::string reason = local.Evaluate(command, argv); !reason.empty()) return reason;
  if (fleetApproved) return {};
  if (std::string reason = fleet.Evaluate(command, argv); !reason.empty()) {
    return std::string(kFleetPrefix) + reason;
  }
  return {};
}

util::Status handlePolicyFrame(const EnvelopeSender& send, const protocol::Envelope& frame) {
  return handlePolicyFrame(fleetPolicy(), send, frame);
}

util::Status handlePolicyFrame(FleetPolicy& fleet, const EnvelopeSender& send,
                               const protocol::Envelope& frame) {
  protocol::PolicyUpdate update;
  if (util::Status st = protocol::Unmarshal(frame.Payload, &update); !st) {
    ackPolicy(send, "", "malformed policy frame");
    return st;
  }
  if (update.Rules.size() > kMaxFleetRules) {
    ackPolicy(send, "", "policy ruleset too large");
    return util::Errorf("policy ruleset is %d bytes (limit %d)", update.Rules.size(),
                        kMaxFleetRules);
  }
  const std::string version = policy::Fingerprint(update.Rules);
  if (!update.Version.empty() && update.Version != version) {
    ackPolicy(send, "", "policy version does not match its rules");
    return util::Errorf("policy version %q does not match the rules it arrived with",
                        update.Version);
  }
  fleet.install(update.Rules);
  std::vector<std::string> described = fleet.Rules();
  if (described.empty()) {
    util::Logf("agent: fleet exec policy cleared");
  } else {
    util::Logf("agent: fleet exec policy installed (%s): %s", version,
               util::Join(described, " "));
  }
  ackPolicy(send, version, "");
  return util::Ok();
}

void ackPolicy(const EnvelopeSender& send, std::string_view version, std::string_view error) {
  protocol::PolicyAck ack{std::string(version), std::string(error)};
  if (util::Status st = send(protocol::kTypePolicyAck, version, protocol::Marshal(ack)); !st) {
    util::Logf("agent: could not acknowledge the fleet policy: %v", st.error());
  }
}

}  // namespace vesk::agent
