#pragma once
// The temporary session: plain `vesk` on a host that is neither a console
// nor a permanent agent. It pairs with keys held only in memory, holds the
// control-plane connection until Ctrl-C, then retires the enrollment.
// Nothing is written to the state directory.
#include <string>

#include "util/error.h"

namespace vesk::agent {

// Runs the session to its end. Fails with the key generation's, the
// pairing's or the local policy's error; an interrupt or termination request
// after pairing ends it with success and the closing lines.
util::Status RunEphemeral(const std::string& server, const std::string& org);

}  // namespace vesk::agent
