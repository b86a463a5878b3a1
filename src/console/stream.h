#pragma once
// The interactive console: a prompt whose lines run on one machine as live
// streams, with the two-stage Ctrl-C, local ":!" commands and the one-shot
// fallback.

#include <cstdint>
#include <optional>
#include <string>

#include "console/client.h"

namespace vesk::console {

// The longest input line, its line feed included.
inline constexpr std::size_t kConsoleLineMax = 1u << 20;

// The prompt loop on standard input. Gives 0 on "exit", ":quit" or end of
// input, 2 when the input cannot be read.
int Console(const Client& client, const std::string& machine);

// Runs one line on the machine as a live stream, printing its output as it
// arrives. Gives nullopt when the stream could not be started (the message
// is printed), else the exit code of its end, or 4 when it ended abnormally.
// While it runs, the first interrupt sends a kill and the second ends the
// program with 130; a termination request ends it with 143.
std::optional<std::int64_t> StreamConsole(const Client& client, const std::string& machine,
                                          const std::string& line);

// Runs text locally with "sh -c" after printing "(local) $ <text>"; 0 when
// it succeeded, else 1 with the error on standard error.
int LocalExec(const std::string& text);

}  // namespace vesk::console
