#include "console/exec.h"

#include "e2e/e2e.h"
#include "json/json.h"
#include "protocol/endpoints.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/text.h"

namespace vesk::console {
namespace {

constexpr std::int64_t kSealedDefaultTimeout = 30;

void writeArgv(json::Writer& w, const std::optional<std::vector<std::string>>& argv) {
  w.Key("argv");
  if (!argv) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& a : *argv) w.String(a);
  w.EndArray();
}

void say(std::string_view line) { platform::WriteErr(std::string(line) + "\n"); }

// Request bodies are written with their members in ascending name order.
std::string plaintextBody(const ExecRequest& req) {
  json::Writer w;
  w.BeginObject();
  if (req.command.empty()) writeArgv(w, req.argv);
  w.TextOmitEmpty("command", req.command);
  w.Text("machine", req.machine);
  if (req.timeout > 0) w.Integer("timeout", req.timeout);
  w.EndObject();
  return w.Take();
}

std::string innerCommand(const ExecRequest& req) {
  json::Writer w;
  w.BeginObject();
  writeArgv(w, req.command.empty() ? req.argv : std::nullopt);
  w.Text("command", req.command);
  w.Integer("timeout", req.timeout < 1 ? kSealedDefaultTimeout : req.timeout);
  w.EndObject();
  return w.Take();
}

std::int64_t plaintextExec(const Client& client, const ExecRequest& req) {
  auto body = client.Do("POST", protocol::kPathExec, plaintextBody(req));
  protocol::ExecResult result;
  util::Status st =
      body ? protocol::UnmarshalOwned(std::move(*body), &result) : util::Status(body.error());
  if (!st) {
    platform::WriteErr(util::MessageLine(st.error().message()));
    if (auto api = AsApiError(st.error()); api && api->Status == 202) {
      say("vesk: a pending approval was recorded \xE2\x80\x94 an operator can approve this exact "
          "command from the web UI's approvals panel");
    }
    return 3;
  }
  return PrintExecResult(result, req.json);
}

}  // namespace

std::pair<std::int64_t, bool> SealedExec(const Client& client, const ExecRequest& req,
                                         std::string_view machine_key_hex) {
  const bool require = req.mode == SealMode::kRequire;
  const std::string inner = innerCommand(req);
  auto reply = e2e::GenerateKeyPair();
  if (!reply) {
    say("vesk: e2e: " + reply.error().message());
    return {3, true};
  }
  std::string sealed_b64;
  {
    auto key = util::HexDecode(machine_key_hex);
    if (!key) {
      say("vesk: e2e: the machine's key is not hexadecimal");
      return {3, true};
    }
    auto sealed = e2e::Seal(*key, inner);
    if (!sealed) {
      say("vesk: e2e: " + sealed.error().message());
      return {3, true};
    }
    sealed_b64 = util::Base64Encode(*sealed);
  }
  json::Writer w;
  w.BeginObject();
  w.Text("e2e_pub", e2e::PublicKeyHex(*reply));
  w.Text("machine", req.machine);
  w.Text("sealed", sealed_b64);
  if (req.timeout > 0) w.Integer("timeout", req.timeout);
  w.EndObject();

  std::string answer_b64;
  auto body = client.Do("POST", protocol::kPathExec, w.Take());
  // The exit code in the clear is not used: the status comes from inside
  // the seal.
  util::Status st = body ? json::DecodeOwned(std::move(*body), {{"sealed_b64", &answer_b64}})
                         : util::Status(body.error());
  if (!st) {
    const std::string& e = st.error().message();
    auto api = AsApiError(st.error());
    if (api && api->Status == 403) {
      if (!require) {
        say(util::Sprintf("vesk: sealed exec refused (%s); retrying in plaintext", e));
        return {0, false};
      }
      say("vesk: cannot seal: " + e);
      return {3, true};
    }
    if (require) {
      say("vesk: --e2e: " + e);
      say("vesk: the command may have run on the machine; it was not resent.");
    } else {
      say("vesk: the sealed reply did not come back: " + e);
      say("vesk: not retrying in plaintext \xE2\x80\x94 the command may already have run, and\n"
          "      resending it would run it a second time, unsealed.");
    }
    return {3, true};
  }
  if (answer_b64.empty()) {
    say("vesk: e2e: server returned no sealed reply");
    return {3, true};
  }
  util::Result<std::string> plain = util::Error::New("the sealed reply is not base64");
  if (auto sealed = util::Base64Decode(answer_b64))
    plain = e2e::Open(reply->Private.view(), *sealed);
  if (!plain) {
    say("vesk: e2e: failed to open sealed result (" + plain.error().message() + ")");
    return {3, true};
  }
  protocol::ExecResult result;
  if (!protocol::UnmarshalOwned(std::move(*plain), &result)) {
    say("vesk: e2e: sealed result undecodable");
    return {3, true};
  }
  return {PrintExecResult(result, req.json), true};
}

std::int64_t RunExec(const Client& client, const ExecRequest& req) {
  if (req.mode == SealMode::kOff) return plaintextExec(client, req);
  const bool require = req.mode == SealMode::kRequire;
  auto target = client.MachineE2EPub(req.machine);
  if (!target) {
    const std::string& e = target.error().message();
    if (require) {
      say("vesk: cannot seal: could not read the control plane's E2E setting (" + e + ")");
      return 3;
    }
    say("vesk: could not read the control plane's E2E setting \xE2\x80\x94 running in plaintext (" +
        e + ")");
    return plaintextExec(client, req);
  }
  if (!target->Enabled) {
    if (require) {
      say("vesk: cannot seal: " + target->Reason);
      return 3;
    }
    return plaintextExec(client, req);
  }
  if (target->PubE2E.empty()) {
    if (require) {
      say("vesk: cannot seal: " + req.machine +
          " has no E2E key \xE2\x80\x94 re-enroll it to enable E2E");
      return 3;
    }
    say(util::Sprintf(
        "vesk: %s has no E2E key \xE2\x80\x94 running in plaintext (re-enroll to enable E2E)",
        req.machine));
    return plaintextExec(client, req);
  }
  // A refused key is never a reason to send the command readable.
  auto fresh = client.pins().Check(req.machine, target->PubE2E, target->Org);
  if (!fresh) {
    platform::WriteErr(util::MessageLine(fresh.error().message()));
    return 3;
  }
  if (*fresh) {
    say(
        util::Sprintf("vesk: pinned the E2E key for %s (%s); a later change is refused until you "
                      "run `vesk trust %s`",
                      req.machine, KeyFingerprint(target->PubE2E), req.machine));
  }
  auto [status, handled] = SealedExec(client, req, target->PubE2E);
  if (handled) return status;
  return plaintextExec(client, req);
}

std::int64_t PrintExecResult(const protocol::ExecResult& result, bool json) {
  if (json) {
    platform::WriteOut(protocol::Marshal(result) + "\n");
  } else {
    auto [out, err] = result.Output();
    platform::WriteOut(SafeForTerminal(std::move(out), platform::Stream::kStdout));
    if (!err.empty())
      platform::WriteErr(SafeForTerminal(std::move(err), platform::Stream::kStderr));
  }
  if (!result.Error.empty()) platform::WriteErr(util::MessageLine(result.Error));
  return result.ExitCode;
}

int ExitStatusFor(std::int64_t code) {
  if (code != 0 && (code & 0xFF) == 0) return 1;
  return static_cast<int>(code & 0xFF);
}

std::string SafeForTerminal(std::string bytes, platform::Stream stream) {
  if (bytes.find('\x1b') == std::string::npos || !platform::IsTerminal(stream)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  for (char c : bytes) {
    if (c == '\x1b') {
      out += "^[";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vesk::console
