#pragma once
// A command run for the user at the console: in the terminal's foreground
// process group (so Ctrl-C reaches it as it reaches the console), standard
// input from the null device, standard output and error the console's own.

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::platform {

// Runs argv (argv[0] searched on PATH) to its end with the default signal
// mask and dispositions. Fails when it cannot be started, or with
// "exit status N" when it ends with a non-zero status (128 + N for a child
// ended by signal N).
util::Status RunAttached(const std::vector<std::string>& argv);

}  // namespace vesk::platform
