#pragma once
// The pieces of the service install, exposed for tests.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::agent::detail {

// Runs program (found on PATH) with args, its standard output and standard
// error captured together into *output. Fails with the start error, or
// "exit status N" when it ends unsuccessfully.
using CommandRunner = std::function<util::Status(
    const std::string& program, const std::vector<std::string>& args, std::string* output)>;
util::Status RunCaptured(const std::string& program, const std::vector<std::string>& args,
                         std::string* output);

// The two schtasks calls: create (or replace) the "veskd" logon job running
// "\"<exe>\" run" with the highest privileges, then repeat it every minute.
std::vector<std::string> SchtasksCreateArgs(const std::string& exe);
std::vector<std::string> SchtasksChangeArgs();
// Creates the job (its failure is "schtasks: <failure>: <output>"), then sets
// the repetition (outcome ignored) and prints the success line through out.
util::Status InstallWindows(const std::string& name, const std::string& exe,
                            const CommandRunner& run,
                            const std::function<void(std::string_view)>& out);

// The text of veskd.service for the executable and the state directory the
// enrollment lives in.
std::string SystemdUnit(const std::string& exe, const std::string& state_dir);
// $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
util::Result<std::string> SystemdUserDir();
// Writes the unit into unit_dir, reloads the user manager (outcome ignored)
// and enables and starts the unit ("systemctl: <failure>: <output>").
util::Status InstallSystemd(const std::string& name, const std::string& exe,
                            const std::string& state_dir, const std::string& unit_dir,
                            const CommandRunner& run,
                            const std::function<void(std::string_view)>& out);

}  // namespace vesk::agent::detail
