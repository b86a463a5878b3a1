#include "agent/session.h"

#include <stop_token>
#include <thread>

#include "agent/detail/session.h"
#include "agent/exec_policy.h"
#include "agent/session_ctl.h"
#include "agent/state.h"
#include "platform/signals.h"
#include "platform/stdio.h"
#include "util/format.h"

namespace vesk::agent {
namespace detail {
namespace {

void print(const EphemeralHooks& hooks, std::string_view text) {
  if (hooks.enroll.out) {
    hooks.enroll.out(text);
  } else {
    platform::WriteOut(text);
  }
}

void printSessionEnded(const EphemeralHooks& hooks, const std::string& name, bool retired) {
  print(hooks, SessionEndedText(name, retired));
}

}  // namespace

std::string SessionEndedText(const std::string& name, bool retired) {
  std::string text = "\nvesk: temporary session ended \xE2\x80\x94 nothing was written to disk.\n";
  if (retired) {
    text += util::Sprintf(
        "      Retired this enrollment: %q is now revoked on the control plane.\n", name);
    text += "      Running `vesk` again takes that name straight back over.\n";
  } else {
    text += util::Sprintf("      Could not reach the control plane to retire %q; it stays as a\n",
                          name);
    text += "      temporary enrollment, which the next `vesk` here takes over directly.\n";
  }
  return text;
}

util::Status RunEphemeral(const std::string& server, const std::string& org,
                          const EphemeralHooks& hooks) {
  print(hooks,
        "vesk: TEMPORARY session \xE2\x80\x94 nothing is written to disk.\n"
        "      Ctrl-C ends it and retires this enrollment; running `vesk` again enrolls afresh.\n"
        "      For a connection that survives reboots:  vesk install\n");
  auto id = NewIdentity();
  if (!id) return id.error();
  auto e2e = e2e::GenerateKeyPair();
  if (!e2e) return e2e.error();
  auto cfg = RegisterQRCore(server, org, *id, *e2e, true, hooks.enroll);
  if (!cfg) return cfg.error();
  if (auto st = LoadLocalPolicy(); !st) return st;

  SessionCtl session(hooks.enroll.out);
  // From here on an interrupt or termination request ends the session: the
  // first one retires the enrollment, later ones do nothing.
  std::unique_ptr<platform::Subscription> signals = platform::SubscribeSignals();
  std::jthread signal_task([&session, &signals](std::stop_token stop) {
    if (signals->Wait(stop)) session.ShutDown();
  });

  print(hooks, util::Sprintf("\nHolding the live connection as %q. Ctrl-C to end this session.\n",
                             cfg->Name));
  AgentKeys keys{*cfg, std::move(*id), &*e2e};
  (void)ServeLoop(keys, session, hooks.loop);
  signal_task.request_stop();
  signal_task.join();
  if (!session.Stopped()) return util::Ok();
  printSessionEnded(hooks, cfg->Name, session.RetiredEnrollment());
  return util::Ok();
}

}  // namespace detail

util::Status RunEphemeral(const std::string& server, const std::string& org) {
  return detail::RunEphemeral(server, org, {});
}

}  // namespace vesk::agent
