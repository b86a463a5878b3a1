// One-shot commands: an `exec` frame in, one `exec_result` frame out.
#include <algorithm>
#include <mutex>

#include "agent/commands.h"
#include "agent/exec_policy.h"
#include "platform/host.h"
#include "platform/process.h"
#include "util/duration.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"

namespace vesk::agent {
namespace {

// A longer limit has no meaning here and would overflow the clock.
constexpr std::int64_t kMaxLimitSeconds = 100LL * 365 * 24 * 3600;

class slotHold {
 public:
  explicit slotHold(CommandSlots& s) : slots_(s) {}
  ~slotHold() { slots_.release(); }
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;

 private:
  CommandSlots& slots_;
};

protocol::ExecResult refusal(std::string error) {
  protocol::ExecResult r;
  r.ExitCode = 126;
  r.Error = std::move(error);
  return r;
}

}  // namespace

std::vector<ShellCandidate> ShellTable(std::string_view os) {
  if (os == "windows") {
    return {{"powershell", {"-NoProfile", "-NonInteractive", "-Command"}},
            {"pwsh", {"-NoProfile", "-NonInteractive", "-Command"}},
            {"cmd", {"/c"}}};
  }
  return {{"sh", {"-c"}}};
}

ResolvedShell ResolveShellFrom(const std::vector<ShellCandidate>& table) {
  std::vector<std::string> tried;
  for (const auto& c : table) {
    auto path = platform::LookPath(c.program);
    if (path) return ResolvedShell{*path, c.args, {}};
    tried.push_back(c.program);
  }
  return ResolvedShell{{}, {}, util::Errorf("no shell found (tried %s)", util::Join(tried, ", "))};
}

const ResolvedShell& ResolveShell() {
  static const ResolvedShell shell = ResolveShellFrom(ShellTable(platform::OSName()));
  return shell;
}

std::vector<std::string> FilteredEnv() {
  std::vector<std::string> env = platform::Environ();
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.compare(0, 5, "VESK_") == 0; }),
            env.end());
  return env;
}

void CappedBuffer::Write(std::string_view bytes) {
  std::size_t room = max_ - buf_.size();
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    dropped_ = true;
  }
  if (bytes.empty()) return;
  if (buf_.size() + bytes.size() > buf_.capacity()) {
    // Grow by doubling but never past the cap and its marker.
    std::size_t want = std::max(buf_.capacity() * 2, buf_.size() + bytes.size());
    buf_.reserve(std::min(want, max_ + kTruncationMarker.size()));
  }
  buf_.append(bytes);
}

std::string CappedBuffer::Bytes() && {
  if (dropped_) buf_.append(kTruncationMarker);
  return std::move(buf_);
}

std::string DescribePayloadCommand(std::string_view payload) {
  protocol::ExecCommand cmd;
  if (!protocol::Unmarshal(payload, &cmd)) return "(unparseable exec payload)";
  if (!cmd.Argv.empty()) return util::Join(cmd.Argv, " ");
  return cmd.Command;
}

protocol::ExecResult RunCommandResult(std::string_view payload, CommandSlots& slots,
                                      const Timings& timings) {
  protocol::ExecCommand cmd;
  if (!protocol::Unmarshal(payload, &cmd)) return refusal("bad exec payload");
  if (!slots.try_acquire_for(timings.slot_wait)) {
    return refusal("too many concurrent commands on this machine");
  }
  slotHold hold(slots);
  if (std::string reason = CheckCommand(ProcessLazyPolicy(), ProcessFleetPolicy(), cmd.Command,
                                        cmd.Argv, cmd.FleetApproved);
      !reason.empty()) {
    return refusal(std::move(reason));
  }

  const std::chrono::nanoseconds limit =
      cmd.Timeout > 0
          ? std::chrono::nanoseconds(std::chrono::seconds(std::min(cmd.Timeout, kMaxLimitSeconds)))
          : timings.exec_default_limit;
  const auto deadline = platform::ProcessClock::now() + limit;

  platform::Command proc;
  if (!cmd.Argv.empty()) {
    proc.program = cmd.Argv[0];
    proc.args.assign(cmd.Argv.begin() + 1, cmd.Argv.end());
  } else {
    const ResolvedShell& shell = ResolveShell();
    if (!shell.err.empty()) return refusal(shell.err.message());
    proc.program = shell.path;
    proc.args = shell.args;
    proc.args.push_back(cmd.Command);
  }
  proc.env = FilteredEnv();

  CappedBuffer out, err;
  auto run = platform::Run(
      std::move(proc), deadline, timings.exec_drain, [&](std::string_view b) { out.Write(b); },
      [&](std::string_view b) { err.Write(b); });

  protocol::ExecResult r;
  r.SetOutput(std::move(out).Bytes(), std::move(err).Bytes());
  const bool expired = platform::ProcessClock::now() >= deadline;
  if (run && !run->timed_out && run->status.code == 0) {
    r.ExitCode = 0;
  } else if ((run && run->timed_out) || (!run && expired)) {
    r.ExitCode = -1;
    r.Error = util::Sprintf("timed out after %s", util::FormatDuration(limit));
  } else if (run) {
    r.ExitCode = run->status.code;
  } else {
    r.ExitCode = 127;
    r.Error = run.error().message();
  }
  return r;
}

void ReplyExec(protocol::WSConn& conn, std::string_view req_id, const protocol::ExecResult& r) {
  const std::string payload = protocol::Marshal(r);
  if (auto st = conn.WriteEnvelope(protocol::kTypeExecResult, req_id, payload); !st) {
    util::Logf("agent: failed to send exec_result: %v", st.error());
  }
}

void HandleExec(const CommandContext& ctx, const protocol::Envelope& frame) {
  Announce(ctx, "exec: %q", DescribePayloadCommand(frame.Payload));
  protocol::ExecResult r = RunCommandResult(frame.Payload, *ctx.slots, *ctx.timings);
  Announce(ctx, "exec: exit %d", r.ExitCode);
  ReplyExec(*ctx.conn, frame.ReqID, r);
}

void HandleExecFrame(const CommandContext& ctx, const protocol::Envelope& frame) {
  protocol::SealedExecCommand sealed;
  if (protocol::Unmarshal(frame.Payload, &sealed) && !sealed.SealedB64.empty()) {
    HandleSealedExec(ctx, frame, sealed.SealedB64, sealed.ReplyPub);
    return;
  }
  HandleExec(ctx, frame);
}

util::Result<std::string> RunCmd(const std::string& program, const std::vector<std::string>& args,
                                 std::string* output) {
  std::string combined;
  auto append = [&](std::string_view b) { combined.append(b); };
  auto run = platform::Run(platform::Command{program, args, platform::Environ()},
                           platform::ProcessClock::time_point::max(),
                           std::chrono::nanoseconds::max() / 2, append, append);
  if (output != nullptr) *output = combined;
  if (!run) return run.error();
  if (run->status.signal != 0) return util::Errorf("signal: %d", run->status.signal);
  if (run->status.code != 0) return util::Errorf("exit status %d", run->status.code);
  return combined;
}

}  // namespace vesk::agent
