#pragma once
#include <string>
#include <vector>

namespace vesk::agent {

// The agent's version, sent at enrollment and in the hello frame.
inline constexpr const char* kVersion = "v0.6.2";

// The agent's router for run, register, install, service, version and help.
// args begins with the verb (empty means help). Gives the exit status:
// 0 on success, 1 for a failed operation, 2 for usage errors and missing
// answers. Messages go to standard error after "vesk: ".
int Route(const std::vector<std::string>& args);

}  // namespace vesk::agent
