#include "platform/fs.h"
#include "platform/host.h"

namespace vesk::platform {

std::string StateDir() {
  std::string dir = Getenv("VESK_STATE_DIR");
  if (!dir.empty()) return dir;
  if (auto home = HomeDir()) return JoinPath(*home, ".vesk");
  return ".vesk";
}

}  // namespace vesk::platform
