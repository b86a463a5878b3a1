#pragma once
// The agent's long-running operations, each built in its own file.
#include <string>

#include "util/error.h"

namespace vesk::agent {

// Enrolls by QR pairing: a person approves the challenge on a phone.
util::Status EnrollQR(const std::string& server, const std::string& org,
                      const std::string& dir);
// Enrolls headlessly with an enroll-scoped API key.
util::Status EnrollAPIKey(const std::string& server, const std::string& api_key,
                          const std::string& name, const std::string& org,
                          const std::string& dir);
// The connection loop of `vesk run`.
util::Status Run(const std::string& dir);
// Registers the agent as a service that starts at login.
util::Status Install(const std::string& dir);
// A temporary session with keys held in memory only.
util::Status RunTemporarySession(const std::string& server, const std::string& org);

}  // namespace vesk::agent
