#pragma once
// The agent's long-running operations, each built in its own file.
#include <string>

#include "util/error.h"

namespace vesk::agent {

// The connection loop of `vesk run`.
util::Status Run(const std::string& dir);

}  // namespace vesk::agent
