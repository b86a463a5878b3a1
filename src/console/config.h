#pragma once
// The console's configuration (console.json) and its one-time setup wizard.
#include <string>

#include "util/error.h"

namespace vesk::console {

struct Config {
  std::string Server;
  std::string APIKey;
};

// The kind of the error LoadConfig gives when console.json does not exist.
inline const util::ErrorKind kNotConfigured{"console not configured"};

// Reads console.json on every call. Fails with kNotConfigured when it is
// missing, "could not read %s: %w" for other read failures, the JSON reader's
// text for bad JSON, and the "needs" text when server or api_key is empty.
// A usable file whose mode is not 0600 is tightened with a warning.
util::Result<Config> LoadConfig();

// Asks for the URL and the API key and writes console.json. Gives 0 when
// saved, 1 when it could not be saved, 2 when an answer was missing.
int FirstRunWizard();

// Writes the prompt; reads a line without echo at a terminal, else from
// standard input. Gives the answer trimmed, possibly empty.
std::string ReadSecret(const std::string& prompt);

}  // namespace vesk::console
