#pragma once
// Running helper programs that are not commands of the agent: a tool whose
// output is wanted whole, and a successor process that outlives this one.
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::platform {

struct CombinedRun {
  int status = 0;      // exit status, or 128 + the signal that ended it
  std::string output;  // standard output and standard error, as they came
};

// Runs program (searched on PATH unless it holds a '/') with args, standard
// input from the null device, and waits for it. Fails with
// "fork/exec <program>: <reason>" when it cannot be started.
util::Result<CombinedRun> RunCombined(const std::string& program,
                                      const std::vector<std::string>& args);

// Starts the program at path with args, inheriting the environment, the
// working directory and the three standard streams, with the default signal
// mask and dispositions, in a process group of its own; does not wait for it.
// Fails with "fork/exec <path>: <reason>".
util::Status StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace vesk::platform
