#pragma once
// The two command policies every command on this machine is checked against:
// the local one (VESK_POLICY, else policy.txt in the state directory), read
// once per process and failing closed; and the fleet one, pushed by the
// control plane in `policy` frames and held in memory only.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "protocol/records.h"
#include "util/error.h"

namespace vesk::agent {

// Largest fleet rules text accepted, in bytes.
inline constexpr std::size_t kMaxFleetRules = 65536;

// Sends one frame, as WSConn::WriteEnvelope does.
using EnvelopeSender = std::function<util::Status(std::string_view type, std::string_view req_id,
                                                  std::string_view payload)>;

// Adapts anything with WSConn's WriteEnvelope(type, req_id, payload).
template <typename Conn>
EnvelopeSender SenderFor(Conn& conn) {
  return [&conn](std::string_view type, std::string_view req_id, std::string_view payload) {
    return conn.WriteEnvelope(type, req_id, payload);
  };
}

// The local policy holder. Loads on first need, exactly once; concurrent
// first callers wait for the load.
class LazyPolicy {
 public:
  // Where the rules come from; the defaults read VESK_POLICY,
  // platform::StateDir() and the file system.
  struct Source {
    std::function<std::string()> policy_env;  // empty means unset
    std::function<std::string()> state_dir;
    std::function<util::Result<std::string>(const std::string& path)> read_file;
  };
  LazyPolicy();
  explicit LazyPolicy(Source source);

  // Runs the load if it has not run; the load error, if the policy file
  // exists but could not be read ("cannot read <path>: <cause>").
  util::Status Load();
  // With a load error, a reason that refuses every command; else the local
  // policy's decision (empty: allowed).
  std::string Evaluate(std::string_view command, const std::vector<std::string>& argv);

 private:
  void loadOnce();

  Source source_;
  std::once_flag once_;
  util::Error load_err_;  // written only inside once_
  policy::Policy policy_;
};

// The fleet policy holder: empty (allows everything) until the first
// accepted frame; replaced whole by each. The Policy's own lock is the only
// one: frames are installed by the connection's single reader while command
// tasks evaluate.
class FleetPolicy {
 public:
  // Installs rules; lines that match no directive are dropped silently.
  void Install(std::string_view rules);
  std::string Evaluate(std::string_view command, const std::vector<std::string>& argv) const;
  // The installed rules as Policy::Describe gives them.
  std::vector<std::string> Rules() const;

 private:
  policy::Policy policy_;
};

// The process-wide holders, created empty on first use.
LazyPolicy& ProcessLazyPolicy();
FleetPolicy& ProcessFleetPolicy();

// Loads the process's local policy (ProcessLazyPolicy); the agent must not
// serve commands when this fails.
util::Status LoadLocalPolicy();

// Empty when the command may run, else the reason it is refused. The local
// policy always applies; the fleet one unless the control plane already
// cleared the command (fleet_approved). The agent passes the process-wide
// holders.
std::string CheckCommand(LazyPolicy& local, const FleetPolicy& fleet, std::string_view command,
                         const std::vector<std::string>& argv, bool fleet_approved);

// Installs the rules of one `policy` frame into fleet and acknowledges it. A
// malformed payload, rules over kMaxFleetRules bytes, or a version that is
// not the rules' fingerprint leave the installed policy alone, are
// acknowledged with an error and returned as an error.
util::Status HandlePolicyFrame(FleetPolicy& fleet, const EnvelopeSender& send,
                               const protocol::Envelope& frame);

// Sends a policy_ack frame (req_id = version); a send failure is only logged.
void AckPolicy(const EnvelopeSender& send, std::string_view version, std::string_view error);

}  // namespace vesk::agent
