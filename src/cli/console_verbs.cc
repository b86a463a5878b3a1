// The console's verbs: configuration first, then each verb's arguments,
// flags, usage texts and exit statuses.
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cli/entry.h"
#include "console/client.h"
#include "console/config.h"
#include "console/exec.h"
#include "console/listing.h"
#include "console/stream.h"
#include "platform/stdio.h"
#include "util/error.h"
#include "util/format.h"
#include "util/text.h"

namespace vesk::cli {
namespace {

constexpr const char* kExecUsage =
    "usage: vesk exec [--json] [--e2e|--no-e2e] <machine> <command...>\n"
    "       vesk exec [--json] [--e2e|--no-e2e] <machine> -- <argv...>   (no-shell mode: args "
    "pass through byte-exact)\n"
    "\n"
    "  --json     print the result as one JSON object instead of raw output\n"
    "             (for programs: output is labeled data and the exit status is\n"
    "             a field, so nothing has to parse a mixed stream)\n"
    "  --e2e      require end-to-end encryption: fail rather than send the command\n"
    "             in plaintext (the control plane decides whether it will accept a\n"
    "             sealed command; without this flag vesk obeys its answer)\n"
    "  --no-e2e   never seal: send plaintext, where the fleet-wide block list can\n"
    "             read it and the audit log can record the command itself\n"
    "\n"
    "By default vesk obeys the control plane's E2E setting: it seals when the\n"
    "control plane accepts sealed commands and the machine has a key, and says so\n"
    "on stderr when it cannot.";

constexpr const char* kConsoleE2ERefusal =
    "vesk: console cannot be end-to-end encrypted: a live session is a relay of\n"
    "      many small frames, and only a single command/result can be sealed.\n"
    "      Use `vesk exec --e2e <machine> <command>` for a sealed one-shot command.\n";

using Args = std::vector<std::string>;

void fail(const util::Error& err) { platform::WriteErr(util::MessageLine(err.message())); }

int execVerb(const console::Client& client, const Args& args) {
  console::ExecRequest req;
  std::size_t i = 1;
  for (; i < args.size() && args[i].size() >= 2 && args[i].compare(0, 2, "--") == 0; ++i) {
    const std::string& a = args[i];
    if (a == "--") continue;  // skipped; it does not end the flags
    if (a == "--json") {
      req.json = true;
    } else if (a == "--e2e") {
      req.mode = console::SealMode::kRequire;
    } else if (a == "--no-e2e") {
      req.mode = console::SealMode::kOff;
    } else {
      platform::WriteErr(util::Sprintf("vesk: unknown flag %q\n", a));
      return 2;
    }
  }
  if (args.size() - i < 2) {
    platform::WriteErr(std::string(kExecUsage) + "\n");
    return 2;
  }
  req.machine = args[i++];
  if (args[i] == "--") {
    req.argv = Args(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  } else {
    req.command = util::Join(Args(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()), " ");
  }
  return console::ExitStatusFor(console::RunExec(client, req));
}

int listVerb(const console::Client& client) {
  auto machines = console::ListMachines(client);
  if (!machines) {
    fail(machines.error());
    return 3;
  }
  platform::WriteOut(console::FleetTable(*machines));
  return 0;
}

int auditVerb(const console::Client& client, const Args& args) {
  const std::string machine = args.size() > 1 ? args[1] : "*";
  long long count = 50;
  if (args.size() > 2) {
    // A decimal integer with an optional sign; anything else keeps 50.
    const std::string& s = args[2];
    std::size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool ok = s.size() > digits;
    for (std::size_t k = digits; k < s.size(); ++k) ok = ok && s[k] >= '0' && s[k] <= '9';
    if (ok) {
      errno = 0;
      long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) count = v;
    }
  }
  return console::Audit(client, machine, count);
}

int trustVerb(const console::Client& client, const Args& args) {
  if (args.size() > 1 && args[1] == "--forget") {
    if (args.size() != 3) {
      platform::WriteErr("usage: vesk trust --forget <machine>\n");
      return 2;
    }
    auto existed = client.pins().Forget(args[2]);
    if (!existed) {
      fail(existed.error());
      return 3;
    }
    platform::WriteOut(
        *existed ? util::Sprintf("forgot the pinned E2E key for %s \xE2\x80\x94 the next sealed "
                                 "command will pin again\n",
                                 args[2])
                 : util::Sprintf("no pin for %s (nothing to forget)\n", args[2]));
    return 0;
  }
  if (args.size() == 2) {
    const std::string& m = args[1];
    auto outcome = client.TrustMachine(m);
    if (!outcome) {
      fail(outcome.error());
      return 3;
    }
    const std::string& now = outcome->Fingerprint;
    const std::string& was = outcome->Previous;
    if (was.empty()) {
      platform::WriteOut(util::Sprintf("pinned %s -> %s\n", m, now));
    } else if (was == now) {
      platform::WriteOut(util::Sprintf("%s is already pinned to %s\n", m, now));
    } else {
      platform::WriteOut(util::Sprintf("re-pinned %s\n  was %s\n  now %s\n", m, was, now));
    }
    return 0;
  }
  if (args.size() > 2) {
    platform::WriteErr("usage: vesk trust [<machine>]\n       vesk trust --forget <machine>\n");
    return 2;
  }
  auto names = client.pins().List();
  if (!names) {
    fail(names.error());
    return 3;
  }
  if (names->empty()) {
    platform::WriteOut(util::Sprintf("no pinned E2E keys yet (%s)\n", client.pins().path()));
    return 0;
  }
  std::string out;
  for (const auto& name : *names) {
    auto pin = client.PinnedKey(name);
    if (!pin) {
      fail(pin.error());
      return 3;
    }
    console::Client::PinDetails d = pin->value_or(console::Client::PinDetails{});
    out += util::Sprintf("%-24s %-20s %-8s %s\n", name, d.Fingerprint, d.Org.empty() ? "-" : d.Org,
                         d.PinnedAt);
  }
  platform::WriteOut(out);
  return 0;
}

int consoleVerb(const console::Client& client, Args args) {
  if (args.size() > 1 && args[1] == "--e2e") {
    platform::WriteErr(kConsoleE2ERefusal);
    return 2;
  }
  // The live console is never sealed, so --no-e2e asks for what happens anyway.
  if (args.size() > 1 && args[1] == "--no-e2e") args.erase(args.begin() + 1);
  if (args.size() < 2) {
    platform::WriteErr("usage: vesk console <machine>\n");
    return 2;
  }
  return console::Console(client, args[1]);
}

}  // namespace

int ConsoleMain(const std::vector<std::string>& args) {
  const std::string& verb = args.at(0);
  auto cfg = console::LoadConfig();
  if (!cfg) {
    platform::WriteErr(util::MessageLine(cfg.error().message()));
    if (!util::IsKind(cfg.error(), &console::kNotConfigured)) return 2;
    // The verb itself is not carried out, even after a successful setup.
    return verb == "list" ? 2 : console::FirstRunWizard();
  }
  const console::Client client(std::move(*cfg));
  if (verb == "exec") return execVerb(client, args);
  if (verb == "list") return listVerb(client);
  if (verb == "audit") return auditVerb(client, args);
  if (verb == "trust") return trustVerb(client, args);
  return consoleVerb(client, args);
}

}  // namespace vesk::cli
