#include "agent/verbs.h"

#include "agent/enroll.h"
#include "agent/install.h"
#include "agent/operations.h"
#include "agent/state.h"
#include "platform/host.h"
#include "platform/stdio.h"
#include "util/flags.h"
#include "util/format.h"
#include "util/text.h"
#include "util/unicode.h"

namespace vesk::agent {
namespace {

constexpr const char* kUsage =
    "vesk \xE2\x80\x94 agent commands (remote-connection binary)\n"
    "\n"
    "  vesk register [--server URL] [--org ORG]          enroll via QR (type challenge code on "
    "phone)\n"
    "  vesk register --api-key K --name ORG-machine      enroll headlessly (enroll-scoped key)\n"
    "  vesk run                                          run the agent daemon (outbound-only "
    "connection)\n"
    "  vesk install                                      register the agent as an OS service\n"
    "                                                    (linux: systemd / macOS: launchd / "
    "windows: Task Scheduler)\n"
    "  vesk version\n"
    "\n"
    "Machine names are org-prefixed: <org>-<machine> (unique; conflicts error out).\n"
    "The control plane is a separate binary: vesk-server (serve, add-api-key, revoke-machine).\n"
    "Environment: VESK_SERVER, VESK_ORG, VESK_STATE_DIR\n";

constexpr const char* kExampleServer = "https://cp.example.com";

int fail(const util::Error& err) {
  platform::WriteErr(util::MessageLine(err.message()));
  return 1;
}

int usageError(std::string_view message) {
  platform::WriteErr(std::string(message) + "\n");
  return 2;
}

int registerVerb(const std::vector<std::string>& flag_args, const std::string& dir) {
  std::string server, api_key, name, org;
  util::FlagSet flags("register", [](std::string_view text) { platform::WriteErr(text); });
  flags.String("server", &server, platform::Getenv("VESK_SERVER"),
               "control plane base URL (https://\xE2\x80\xA6)");
  flags.String("api-key", &api_key, "",
               "enroll headlessly with an enroll-scoped API key (`-` reads it from stdin)");
  flags.String("name", &name, "", "machine name, org-prefixed: <org>-<machine>");
  flags.String("org", &org, platform::Getenv("VESK_ORG"),
               "org prefix (or VESK_ORG env; prompted if empty)");
  // A flag error has been printed with the flag list; register goes on with
  // what was parsed and asks for the rest.
  (void)flags.Parse(flag_args);

  if (server.empty()) {
    std::string env = platform::Getenv("VESK_SERVER");
    std::string answer =
        platform::Ask(env.empty() ? util::Sprintf("Control plane URL (e.g. %s): ", kExampleServer)
                                  : util::Sprintf("Control plane URL [%s]: ", env));
    server = answer.empty() ? env : answer;
    if (server.empty()) {
      return usageError(
          "vesk: a control plane URL is required (pass --server or set VESK_SERVER to skip the "
          "prompt)");
    }
  }
  if (org.empty()) {
    if (auto dash = name.find('-'); dash != std::string::npos) org = name.substr(0, dash);
  }
  if (org.empty()) {
    org = platform::Ask("Org prefix for machine names (e.g. quarlo): ");
    if (org.empty()) {
      return usageError("vesk: an org prefix is required (pass --org/--name or set VESK_ORG)");
    }
  }
  if (api_key == "-") {
    api_key = std::string(util::TrimSpace(platform::ReadLine()));
    if (api_key.empty()) {
      return usageError("vesk: --api-key - reads the key from stdin, which was empty");
    }
  }
  if (!api_key.empty()) {
    if (name.empty()) {
      name = platform::Ask("Machine name (org-prefixed, e.g. " + org + "-web-1): ");
      if (name.empty()) return usageError("vesk: a machine name is required");
    }
    auto cfg = RegisterAPIKey(server, api_key, name, org, dir);
    return cfg ? 0 : fail(cfg.error());
  }
  auto cfg = RegisterQR(server, org, dir);
  return cfg ? 0 : fail(cfg.error());
}

}  // namespace

int Route(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "help" : args[0];
  const std::string dir = platform::StateDir();
  if (verb == "run") {
    auto st = Run(dir);
    return st ? 0 : fail(st.error());
  }
  if (verb == "install" || verb == "service") {
    auto st = Install(dir);
    return st ? 0 : fail(st.error());
  }
  if (verb == "version") {
    platform::WriteOut(
        util::Sprintf("vesk %s (%s/%s)\n", kVersion, platform::OSName(), platform::ArchName()));
    return 0;
  }
  if (verb == "register") {
    return registerVerb(std::vector<std::string>(args.begin() + 1, args.end()), dir);
  }
  platform::WriteErr(kUsage);
  return 2;
}

}  // namespace vesk::agent
