// Sealed commands: opened with the agent's sealing key, run like any other
// command and answered sealed to the sender's one-time reply key. Only the
// exit code travels in the clear.
#include "agent/commands.h"
#include "crypto/crypto.h"
#include "e2e/e2e.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"

namespace vesk::agent {
namespace {

// Wipes a text that held a command or its output on every path.
struct wipeOnExit {
  std::string& s;
  ~wipeOnExit() { crypto::Wipe(s.data(), s.size()); }
};

void replyRefused(const CommandContext& ctx, const protocol::Envelope& frame, std::string error) {
  protocol::ExecResult r;
  r.ExitCode = 126;
  r.Error = std::move(error);
  ReplyExec(*ctx.conn, frame.ReqID, r);
}

}  // namespace

util::Result<std::string> OpenSealedCommand(const e2e::KeyPair* keys, std::string_view sealed_b64) {
  if (keys == nullptr || keys->Private.empty()) {
    return util::Error::New(
        "this agent has no E2E key loaded \xE2\x80\x94 refusing a sealed command");
  }
  auto sealed = util::Base64Decode(sealed_b64);
  if (!sealed) return util::Error::New("illegal base64 data in sealed_b64");
  return e2e::Open(keys->Private.view(), *sealed);
}

void HandleSealedExec(const CommandContext& ctx, const protocol::Envelope& frame,
                      const std::string& sealed_b64, const std::string& reply_pub) {
  auto opened = OpenSealedCommand(ctx.e2e, sealed_b64);
  if (!opened) {
    replyRefused(ctx, frame, "e2e: sealed command failed to open: " + opened.error().message());
    return;
  }
  std::string plain = std::move(*opened);
  wipeOnExit wipePlain{plain};
  auto replyKey = util::HexDecode(reply_pub);
  if (!replyKey || replyKey->size() != e2e::kKeySize) {
    replyRefused(ctx, frame, "e2e: bad reply key");
    return;
  }
  protocol::ExecCommand cmd;
  if (!protocol::Unmarshal(plain, &cmd)) {
    replyRefused(ctx, frame, "e2e: sealed payload not an ExecCommand");
    return;
  }
  // Only this machine can read a sealed command, so the fleet policy is
  // always applied here, whatever the sealed text claims.
  cmd.FleetApproved = false;
  std::string command = protocol::Marshal(cmd);
  wipeOnExit wipeCommand{command};

  Announce(ctx, "exec (sealed): %q", cmd.Argv.empty() ? cmd.Command : util::Join(cmd.Argv, " "));
  protocol::ExecResult r = RunCommandResult(command, *ctx.slots, *ctx.timings);
  Announce(ctx, "exec (sealed): exit %d", r.ExitCode);

  std::string encoded = protocol::Marshal(r);
  crypto::Wipe(r.Stdout.data(), r.Stdout.size());
  crypto::Wipe(r.Stderr.data(), r.Stderr.size());
  wipeOnExit wipeEncoded{encoded};
  auto sealed = e2e::Seal(*replyKey, encoded);
  if (!sealed) {
    util::Logf("agent: e2e seal failed: %v", sealed.error());
    replyRefused(ctx, frame, "e2e: failed to seal result");
    return;
  }
  protocol::SealedExecResult out;
  out.SealedB64 = util::Base64Encode(*sealed);
  out.ExitCode = r.ExitCode;
  (void)ctx.conn->WriteEnvelope(protocol::kTypeExecResult, frame.ReqID, protocol::Marshal(out));
}

}  // namespace vesk::agent
