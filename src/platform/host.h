#pragma once
#include <optional>
#include <string>

namespace vesk::platform {

// The variable's value; an unset variable and an empty one both give "".
std::string Getenv(const char* name);
// The user's home directory, when it can be determined.
std::optional<std::string> HomeDir();
// The operating system's host name, or "" when it cannot be read.
std::string RawHostname();
// Absolute path of the running executable, or "" when unknown.
std::string ExecutablePath();
// "linux", "darwin", "windows"; and "amd64", "arm64".
const char* OSName();
const char* ArchName();

// The processors this process may run on (its affinity mask, which taskset
// and container CPU sets narrow); at least 1.
unsigned UsableCpus();

// Raises the soft limit on open descriptors to the hard limit (a server
// holding thousands of connections needs it); gives the limit now in force.
unsigned long RaiseDescriptorLimit();

// The state directory both roles share: VESK_STATE_DIR when non-empty, else
// ".vesk" under the home directory, else the relative ".vesk". Not created.
std::string StateDir();

}  // namespace vesk::platform
