#include "agent/update.h"

namespace vesk::agent {

util::Status HandleUpdate(const Config&, const protocol::Envelope&) {
  return util::Error::New("self-update is not available in this build yet");
}

}  // namespace vesk::agent
