#pragma once
// The admin verbs. Each works on the data directory directly, whether or not
// a server runs on it; a running server applies the change within a second.
// Output goes to standard output; errors are returned.

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::server {

class Store;

// Who made an admin change: an admin API key signed in on the web pages, or
// the operator at the command line.
struct Actor {
  std::string key_name;                               // empty: the command line
  std::string DecidedBy() const;                      // as stored with an approval
  std::string Source(std::string_view action) const;  // an audit row's source
};

// The changes the verbs and the web pages share. Each records the change,
// an audit row naming the actor, and an event that a running server applies
// within a second.
// Approves or denies a pending approval; false when it was not pending.
util::Result<bool> DecideApproval(Store& store, std::int64_t id, bool approve, const Actor& by);
// Revokes or deletes a machine; false when there is no such machine.
util::Result<bool> EndMachine(Store& store, const std::string& name, bool revoke, const Actor& by);

util::Status AddApiKey(const std::string& dir, const std::vector<std::string>& args);
util::Status RevokeMachine(const std::string& dir, const std::vector<std::string>& args);
util::Status DeleteMachine(const std::string& dir, const std::vector<std::string>& args);
util::Status SetPolicy(const std::string& dir, const std::vector<std::string>& args);
util::Status SetE2E(const std::string& dir, const std::vector<std::string>& args);
util::Status Pending(const std::string& dir, const std::vector<std::string>& args);
util::Status Decide(const std::string& dir, const std::vector<std::string>& args, bool approve);
util::Status PushUpdate(const std::string& dir, const std::vector<std::string>& args);
util::Status ListMachines(const std::string& dir, const std::vector<std::string>& args);
util::Status ListAudit(const std::string& dir, const std::vector<std::string>& args);

}  // namespace vesk::server
