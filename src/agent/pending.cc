// Operations whose implementations have not landed yet: each fails clearly
// instead of pretending to work.
#include "agent/operations.h"

namespace vesk::agent {
namespace {

util::Error notBuilt(const char* what) {
  return util::Error::New(std::string(what) + " is not available in this build yet");
}

}  // namespace

util::Status RunTemporarySession(const std::string&, const std::string&) {
  return notBuilt("the temporary session");
}

}  // namespace vesk::agent
