#pragma once
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace vesk::cli {

// Runs one invocation; args excludes the program path. Gives the exit status.
int Main(const std::vector<std::string>& args);

// The console's verb handler for exec, list, audit, trust and console; args
// begins with the verb. Gives the exit status.
int ConsoleMain(const std::vector<std::string>& args);

// While it lives, an interrupt or termination request ends the process with
// status 130, unless it arrives while a console stream is in progress.
class InterruptGuard {
 public:
  InterruptGuard();

 private:
  std::unique_ptr<platform::Subscription> sub_;
  std::jthread thread_;  // after sub_: joined before sub_ goes
};

}  // namespace vesk::cli
