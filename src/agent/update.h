#pragma once
// Self-update: the handler of `update` frames.
#include "agent/state.h"
#include "protocol/records.h"
#include "util/error.h"

namespace vesk::agent {

// Handles one `update` frame. Returns ErrShutdown (agent/connection.h) once
// the new executable has been started; any other error is logged by the
// connection loop and the connection goes on.
util::Status HandleUpdate(const Config& cfg, const protocol::Envelope& frame);

}  // namespace vesk::agent
