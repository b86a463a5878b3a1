#pragma once
// One command on one machine through the control plane, sealed end to end
// or in plaintext by the sealing mode, the control plane's answer and the
// key pins; and how its result is printed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/client.h"
#include "platform/stdio.h"
#include "protocol/records.h"

namespace vesk::console {

enum class SealMode {
  kAuto,     // seal when the control plane and the machine allow it
  kRequire,  // seal or fail
  kOff,      // never seal; the e2epub target is not even asked for
};

struct ExecRequest {
  std::string machine;
  // A non-empty command text wins; otherwise argv (nullopt: none given)
  // runs without a shell.
  std::string command;
  std::optional<std::vector<std::string>> argv;
  std::int64_t timeout = 0;  // seconds; 0: none given
  bool json = false;         // print the result as one JSON object
  SealMode mode = SealMode::kAuto;
};

// Runs the command and prints its result; gives the remote exit code, or 3
// for any failure on the console's side (with its message on standard
// error). A command that may have reached the machine is never sent twice:
// the one plaintext retry follows a 403 refusal of the sealed form in auto
// mode.
std::int64_t RunExec(const Client& client, const ExecRequest& req);

// The sealed attempt to a machine key (hex). Gives the exit status and
// whether it was handled; not handled (only after a 403 in auto mode) means
// the caller sends the plaintext request.
std::pair<std::int64_t, bool> SealedExec(const Client& client, const ExecRequest& req,
                                         std::string_view machine_key_hex);

// Prints a result raw (through SafeForTerminal) or as JSON, then its error
// line; gives its exit code.
std::int64_t PrintExecResult(const protocol::ExecResult& result, bool json);

// The process exit status that passes a remote exit code on: the code
// itself, except that a non-zero code which the platform would cut to 0
// (256, 512, ...) gives 1, so a failure never ends as a success.
int ExitStatusFor(std::int64_t code);

// Bytes for a stream: at an interactive terminal each escape byte (0x1B)
// shows as "^["; redirected output keeps every byte.
std::string SafeForTerminal(std::string bytes, platform::Stream stream);

}  // namespace vesk::console
