#include "cli/entry.h"

#include <optional>

#include "agent/operations.h"
#include "agent/session.h"
#include "agent/state.h"
#include "agent/verbs.h"
#include "console/config.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "platform/stdio.h"
#include "util/format.h"
#include "util/text.h"

namespace vesk::cli {
namespace {

constexpr const char* kUsage =
    "vesk \xE2\x80\x94 remote CLI access to registered machines (agent + console in one binary)\n"
    "\n"
    "On a machine to wire in:   vesk            (enroll via QR, then hold the live connection)\n"
    "Make it permanent:         vesk install    (register the OS service)\n"
    "On an admin machine:       vesk            (first run: setup wizard; then: live fleet "
    "status)\n"
    "Run commands:              vesk exec <m> <cmd...>   |   vesk exec <m> -- <argv>  "
    "(byte-exact)\n"
    "                           vesk console <m>         |   vesk list, vesk audit [m] [n]\n"
    "Sealed exec (E2E):         vesk exec --e2e <m> <cmd...>  (fail rather than send plaintext)\n"
    "                           vesk trust               pinned E2E keys for each machine\n"
    "Agent/service:             vesk register [--server URL | --api-key K --name N], vesk run, "
    "vesk version\n"
    "\n"
    "The control plane is a separate binary: vesk-server (runs in a container).\n";

// Asks for a value that an environment variable may supply; nullopt after
// printing `required` when there is neither an answer nor a default.
std::optional<std::string> promptWithDefault(const char* env_name, const std::string& bare_prompt,
                                             const char* bracket_format, const char* required) {
  std::string def = platform::Getenv(env_name);
  if (!def.empty()) {
    std::string answer = platform::Ask(util::Sprintf(bracket_format, def));
    return answer.empty() ? def : answer;
  }
  std::string answer = platform::Ask(bare_prompt);
  if (answer.empty()) {
    platform::WriteErr(std::string(required) + "\n");
    return std::nullopt;
  }
  return answer;
}

int bootStrap() {
  const std::string dir = platform::StateDir();
  if (console::LoadConfig()) return ConsoleMain({"list"});
  if (agent::IsEnrolled(dir)) {
    platform::WriteErr(util::Sprintf(
        "This host is already enrolled as a permanent agent (%s).\n"
        "  vesk run                 reconnect that agent\n"
        "  vesk install             keep it running across reboots\n"
        "\n"
        "Plain `vesk` is the TEMPORARY session and would enroll this host as a\n"
        "second, separate machine. Delete the enrollment above if that is what you want.\n",
        dir));
    return 2;
  }
  auto server = promptWithDefault(
      "VESK_SERVER",
      "Control plane URL (e.g. https://cp.example.com): ", "Control plane URL [%s]: ",
      "vesk: a control plane URL is required (set VESK_SERVER to skip the prompt)");
  if (!server) return 2;
  auto org = promptWithDefault("VESK_ORG", "Org prefix for machine names (e.g. quarlo): ",
                               "Org prefix for machine names [%s]: ",
                               "vesk: an org prefix is required (set VESK_ORG to skip the prompt)");
  if (!org) return 2;
  if (auto st = agent::RunEphemeral(*server, *org); !st) {
    platform::WriteErr(util::MessageLine(st.error().message()));
    return 1;
  }
  return 0;
}

}  // namespace

InterruptGuard::InterruptGuard()
    : sub_(platform::SubscribeSignals(platform::Deliver::kOutsideStream)),
      thread_([this](std::stop_token stop) {
        if (sub_->Wait(stop)) platform::ExitNow(130);
      }) {}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return bootStrap();
  InterruptGuard guard;
  const std::string& verb = args[0];
  for (const char* v : {"run", "register", "install", "service", "version", "help"}) {
    if (verb == v) return agent::Route(args);
  }
  for (const char* v : {"exec", "list", "audit", "trust", "console"}) {
    if (verb == v) return ConsoleMain(args);
  }
  platform::WriteErr(kUsage);
  return 2;
}

}  // namespace vesk::cli
