#pragma once
// Keeping the agent running: a Task Scheduler job on Windows, a systemd user
// unit elsewhere, each starting `vesk run` at logon.
#include <string>

#include "util/error.h"

namespace vesk::agent {

// Installs the service for the enrollment in dir. Fails with the
// configuration's error when the host is not enrolled, or with
// "schtasks: …" / "systemctl: …" and the tool's output.
util::Status Install(const std::string& dir);

}  // namespace vesk::agent
