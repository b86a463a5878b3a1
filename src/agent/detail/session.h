#pragma once
// The pieces of the temporary session, exposed for tests.
#include <functional>
#include <string>
#include <string_view>

#include "agent/connection.h"
#include "agent/detail/enroll.h"
#include "util/error.h"

namespace vesk::agent::detail {

struct EphemeralHooks {
  EnrollHooks enroll;  // its out also receives the session's own lines
  LoopOptions loop;
};

util::Status RunEphemeral(const std::string& server, const std::string& org,
                          const EphemeralHooks& hooks);

// The closing lines: whether the enrollment was retired or stays behind.
std::string SessionEndedText(const std::string& name, bool retired);

}  // namespace vesk::agent::detail
