#pragma once
// The admin verbs. Each works on the data directory directly, whether or not
// a server runs on it; a running server applies the change within a second.
// Output goes to standard output; errors are returned.

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::server {

util::Status AddApiKey(const std::string &dir,
                       const std::vector<std::string> &args);
util::Status RevokeMachine(const std::string &dir,
                           const std::vector<std::string> &args);
util::Status DeleteMachine(const std::string &dir,
                           const std::vector<std::string> &args);
util::Status SetPolicy(const std::string &dir,
                       const std::vector<std::string> &args);
util::Status SetE2E(const std::string &dir,
                    const std::vector<std::string> &args);
util::Status Pending(const std::string &dir,
                     const std::vector<std::string> &args);
util::Status Decide(const std::string &dir,
                    const std::vector<std::string> &args, bool approve);
util::Status PushUpdate(const std::string &dir,
                        const std::vector<std::string> &args);
util::Status ListMachines(const std::string &dir,
                          const std::vector<std::string> &args);
util::Status ListAudit(const std::string &dir,
                       const std::vector<std::string> &args);

} // namespace vesk::server
