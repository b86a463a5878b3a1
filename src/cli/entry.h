#pragma once
#include <string>
#include <vector>

namespace vesk::cli {

// Runs one invocation; args excludes the program path. Gives the exit status.
int Main(const std::vector<std::string>& args);

// The console's verb handler for exec, list, audit, trust and console; args
// begins with the verb. Gives the exit status.
int ConsoleMain(const std::vector<std::string>& args);

// From now on an interrupt or termination request ends the process with
// status 130, unless a console stream is in progress.
void InterruptGuard();

}  // namespace vesk::cli
