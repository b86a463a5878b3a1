#include "cli/entry.h"
#include "console/config.h"
#include "platform/stdio.h"
#include "util/error.h"
#include "util/text.h"

namespace vesk::cli {

int ConsoleMain(const std::vector<std::string>& args) {
  const std::string& verb = args.at(0);
  auto cfg = console::LoadConfig();
  if (!cfg) {
    platform::WriteErr(util::MessageLine(cfg.error().message()));
    if (!util::IsKind(cfg.error(), &console::kNotConfigured)) return 2;
    // The verb itself is not carried out, even after a successful setup.
    return verb == "list" ? 2 : console::FirstRunWizard();
  }
  platform::WriteErr(util::MessageLine(verb + ": the console's remote verbs are not available in this build yet"));
  return 3;
}

}  // namespace vesk::cli
