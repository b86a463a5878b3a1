#include "console/config.h"

#include "json/json.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/stdio.h"
#include "util/format.h"
#include "util/text.h"
#include "util/unicode.h"

namespace vesk::console {

util::Result<Config> LoadConfig() {
  const std::string dir = platform::StateDir();
  const std::string path = platform::JoinPath(dir, "console.json");
  auto content = platform::ReadStateFile(path, platform::Symlinks::kFollow);
  if (!content) {
    if (util::Is(content.error(), platform::ErrNotExist)) {
      // The separator is always "/", whatever the platform's own.
      return util::Error::OfKind(
          &kNotConfigured,
          "not configured yet \xE2\x80\x94 run plain `vesk` for one-time setup (or create " + dir +
              "/console.json)");
    }
    return util::Errorf("could not read %s: %w", path, content.error());
  }
  Config cfg;
  if (auto st = json::Decode(*content, {{"server", &cfg.Server}, {"api_key", &cfg.APIKey}}); !st) {
    return st.error();
  }
  if (cfg.Server.empty() || cfg.APIKey.empty()) {
    return util::Error::New("console.json needs \"server\" and \"api_key\"");
  }
  // The file's own mode: through a symbolic link the status query fails and
  // the step is skipped, as tightening must never change a link's target.
  if (auto mode = platform::RegularFileMode(path); mode && *mode != 0600) {
    platform::WriteErr(util::Sprintf("vesk: warning: %s had permissions %v; tightening to 0600\n",
                                     path, platform::SymbolicMode(*mode)));
    (void)platform::ChmodRegularFile(path, 0600);
  }
  return cfg;
}

std::string ReadSecret(const std::string& prompt) {
  platform::WriteOut(prompt);
  if (platform::IsTerminal(platform::Stream::kStdin)) {
    std::string line;
    bool ok = platform::ReadLineNoEcho(&line);
    // The user's Enter was not echoed.
    platform::WriteOut("\n");
    if (ok) return std::string(util::TrimSpace(line));
  }
  return std::string(util::TrimSpace(platform::ReadLine()));
}

int FirstRunWizard() {
  const std::string def = platform::Getenv("VESK_SERVER");
  platform::WriteOut("vesk console setup (one time)\n");
  std::string server = platform::Ask(def.empty() ? std::string("Control plane URL: ")
                                                 : util::Sprintf("Control plane URL [%s]: ", def));
  if (server.empty()) server = def;
  if (server.empty()) {
    platform::WriteErr(
        "vesk: a control plane URL is required (set VESK_SERVER to skip the prompt)\n");
    return 2;
  }
  std::string key = ReadSecret("API key (input hidden): ");
  if (key.empty()) {
    platform::WriteErr(
        "vesk: an API key is required (create one with: vesk-server add-api-key <name> "
        "<scopes>)\n");
    return 2;
  }
  const std::string dir = platform::StateDir();
  if (auto st = platform::MakeDirs(dir); !st) {
    platform::WriteErr(util::MessageLine(st.error().message()));
    return 1;
  }
  // The file's one-line shape, with the writer's escaping of both values.
  std::string content = "{\"server\": ";
  json::AppendString(content, server);
  content += ", \"api_key\": ";
  json::AppendString(content, key);
  content += "}\n";
  const std::string path = platform::JoinPath(dir, "console.json");
  // Never in a file that others can read, not even for a moment.
  if (auto st = platform::WriteFileAtomic(path, content, 0600); !st) {
    platform::WriteErr(util::MessageLine(st.error().message()));
    return 1;
  }
  platform::WriteOut(
      util::Sprintf("Saved to %s (0600) \xE2\x80\x94 plain `vesk` works from now on.\n", path));
  return 0;
}

}  // namespace vesk::console
