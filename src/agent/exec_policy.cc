#include "agent/exec_policy.h"

#include "agent/state.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"

namespace vesk::agent {
namespace {

constexpr std::string_view kFleetPrefix =
    "blocked by the fleet-wide exec policy (enforced on this machine, where a sealed command "
    "is readable): ";

LazyPolicy::Source defaultSource() {
  return {
      [] { return platform::Getenv("VESK_POLICY"); },
      [] { return platform::StateDir(); },
      // Bounded and regular-only, so that a FIFO or a link to a device in its
      // place cannot hang or exhaust the agent; an administrator may link the
      // file to a managed copy elsewhere, so links are followed.
      [](const std::string& path) {
        return platform::ReadStateFile(path, platform::Symlinks::kFollow);
      },
  };
}

}  // namespace

LazyPolicy::LazyPolicy() : LazyPolicy(defaultSource()) {}
LazyPolicy::LazyPolicy(Source source) : source_(std::move(source)) {}

void LazyPolicy::loadOnce() {
  std::call_once(once_, [this] {
    std::string rules = source_.policy_env();
    std::string from = "VESK_POLICY";
    if (rules.empty()) {
      const std::string path = source_.state_dir() + "/policy.txt";
      util::Result<std::string> data = source_.read_file(path);
      if (!data) {
        if (util::Is(data.error(), platform::ErrNotExist)) {
          util::Logf("agent: local exec policy: none configured (%s absent, VESK_POLICY unset)",
                     path);
          return;
        }
        load_err_ = util::Errorf("cannot read %s: %w", path, data.error());
        util::Logf(
            "agent: local exec policy: %v \xE2\x80\x94 refusing every command rather than running "
            "unguarded",
            load_err_);
        return;
      }
      policy::RulesFile file = policy::CheckRulesFile(*data);
      if (!file.unreadable.empty()) {
        load_err_ = util::Errorf("cannot read %s: %s", path, file.unreadable);
        util::Logf(
            "agent: local exec policy: %v \xE2\x80\x94 refusing every command rather than running "
            "unguarded",
            load_err_);
        return;
      }
      if (file.bom_stripped) {
        util::Logf(
            "agent: local exec policy from %s: warning: dropped the UTF-8 byte-order mark "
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

util::Status LazyPolicy::Load() {
  loadOnce();
  if (!load_err_.empty()) return load_err_;
  return util::Ok();
}

std::string LazyPolicy::Evaluate(std::string_view command, const std::vector<std::string>& argv) {
  loadOnce();
  if (!load_err_.empty()) {
    return "denied by command policy (this machine's own policy could not be read: " +
           load_err_.message() + ")";
  }
  return policy_.Evaluate(command, argv);
}

void FleetPolicy::Install(std::string_view rules) { (void)policy_.Replace(rules); }

std::string FleetPolicy::Evaluate(std::string_view command,
                                  const std::vector<std::string>& argv) const {
  return policy_.Evaluate(command, argv);
}

std::vector<std::string> FleetPolicy::Rules() const { return policy_.Describe(); }

LazyPolicy& ProcessLazyPolicy() {
  static LazyPolicy local;
  return local;
}

FleetPolicy& ProcessFleetPolicy() {
  static FleetPolicy fleet;
  return fleet;
}

util::Status LoadLocalPolicy() { return ProcessLazyPolicy().Load(); }

std::string CheckCommand(LazyPolicy& local, const FleetPolicy& fleet, std::string_view command,
                         const std::vector<std::string>& argv, bool fleet_approved) {
  if (std::string reason = local.Evaluate(command, argv); !reason.empty()) return reason;
  if (fleet_approved) return {};
  if (std::string reason = fleet.Evaluate(command, argv); !reason.empty()) {
    return std::string(kFleetPrefix) + reason;
  }
  return {};
}

util::Status HandlePolicyFrame(FleetPolicy& fleet, const EnvelopeSender& send,
                               const protocol::Envelope& frame) {
  protocol::PolicyUpdate update;
  if (util::Status st = protocol::Unmarshal(frame.Payload, &update); !st) {
    AckPolicy(send, "", "malformed policy frame");
    return st;
  }
  if (update.Rules.size() > kMaxFleetRules) {
    AckPolicy(send, "", "policy ruleset too large");
    return util::Errorf("policy ruleset is %d bytes (limit %d)", update.Rules.size(),
                        kMaxFleetRules);
  }
  const std::string version = policy::Fingerprint(update.Rules);
  if (!update.Version.empty() && update.Version != version) {
    AckPolicy(send, "", "policy version does not match its rules");
    return util::Errorf("policy version %q does not match the rules it arrived with",
                        update.Version);
  }
  fleet.Install(update.Rules);
  std::vector<std::string> described = fleet.Rules();
  if (described.empty()) {
    util::Logf("agent: fleet exec policy cleared");
  } else {
    util::Logf("agent: fleet exec policy installed (%s): %s", version, util::Join(described, " "));
  }
  AckPolicy(send, version, "");
  return util::Ok();
}

void AckPolicy(const EnvelopeSender& send, std::string_view version, std::string_view error) {
  protocol::PolicyAck ack{std::string(version), std::string(error)};
  if (util::Status st = send(protocol::kTypePolicyAck, version, protocol::Marshal(ack)); !st) {
    util::Logf("agent: could not acknowledge the fleet policy: %v", st.error());
  }
}

}  // namespace vesk::agent
