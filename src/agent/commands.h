#pragma once
// The command handlers the connection loop dispatches to: one-shot and
// sealed `exec` frames and live streams, run each in a task of its own, and
// the inline stream input handler.

#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "agent/connection.h"
#include "agent/session_ctl.h"
#include "agent/state.h"
#include "protocol/records.h"
#include "protocol/wsconn.h"

namespace vesk::agent {

inline constexpr int kCommandSlots = 8;
// Each of the two captured output streams of a one-shot command.
inline constexpr std::size_t kOutputCap = 8u << 20;
inline constexpr std::string_view kTruncationMarker = "\n[vesk: output truncated at cap]";
// Bytes per read of a live stream's output, one stream_out frame each.
inline constexpr std::size_t kStreamChunk = 32768;
// Input chunks a live stream queues before it drops more.
inline constexpr std::size_t kStreamInputQueue = 64;

// The command slots of one connection, shared by one-shot, sealed and
// streamed commands.
using CommandSlots = std::counting_semaphore<kCommandSlots>;

// What a command task gets from the connection that delivered its frame.
// The task keeps the connection and its slots alive while it runs; the
// pointers outlive every task (the loop joins its tasks before returning).
struct CommandContext {
  std::shared_ptr<protocol::WSConn> conn;
  std::shared_ptr<CommandSlots> slots;
  const e2e::KeyPair* e2e = nullptr;
  SessionCtl* session = nullptr;  // the loop's; SessionCtl::Absent() under vesk run
  const Timings* timings = nullptr;
};

// Announces on the connection's session, if it has one.
template <typename... A>
void Announce(const CommandContext& ctx, std::string_view fmt, const A&... args) {
  if (ctx.session != nullptr) ctx.session->Announce(fmt, args...);
}

// --- One-shot commands -------------------------------------------------------

// Routes an `exec` frame: a payload with a non-empty sealed_b64 goes to
// HandleSealedExec, anything else to HandleExec.
void HandleExecFrame(const CommandContext& ctx, const protocol::Envelope& frame);
// A plaintext command: announce, run, announce the exit code, reply.
void HandleExec(const CommandContext& ctx, const protocol::Envelope& frame);
// The text announcements show for an exec payload.
std::string DescribePayloadCommand(std::string_view payload);
// Decodes and runs one ExecCommand (JSON text) and gives every outcome as a
// result: 126 for a bad payload, no slot, a policy refusal or no shell; -1
// "timed out after <limit>"; 127 with the platform's text when the program
// cannot be started or its output pipes stay open too long; else the status.
protocol::ExecResult RunCommandResult(std::string_view payload, CommandSlots& slots,
                                      const Timings& timings);
// Sends one exec_result; failures are logged, not retried.
void ReplyExec(protocol::WSConn& conn, std::string_view req_id, const protocol::ExecResult& r);

// The shells tried, in order, for command lines on an operating system
// ("windows": powershell, pwsh, cmd; elsewhere sh), each with the arguments
// given before the command text.
struct ShellCandidate {
  std::string program;
  std::vector<std::string> args;
};
std::vector<ShellCandidate> ShellTable(std::string_view os);

// The shell for command lines, looked up once per process.
struct ResolvedShell {
  std::string path;
  std::vector<std::string> args;  // given before the command text
  util::Error err;                // set when no shell was found
};
const ResolvedShell& ResolveShell();
// The first candidate found on PATH; else the error
// "no shell found (tried <programs, comma-separated>)".
ResolvedShell ResolveShellFrom(const std::vector<ShellCandidate>& table);
// The agent's environment minus every VESK_ entry (case-sensitive).
std::vector<std::string> FilteredEnv();
// Runs a program directly and gives its combined output; a non-zero exit is
// the error "exit status N" (the output is still returned beside it).
util::Result<std::string> RunCmd(const std::string& program, const std::vector<std::string>& args,
                                 std::string* output = nullptr);

// Output kept up to a cap; later bytes are counted as written but dropped.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t max = kOutputCap) : max_(max) {}
  void Write(std::string_view bytes);
  // The kept bytes, with the truncation marker when any were dropped.
  std::string Bytes() &&;
  bool dropped() const { return dropped_; }

 private:
  std::string buf_;
  std::size_t max_;
  bool dropped_ = false;
};

// --- Sealed commands -----------------------------------------------------------

void HandleSealedExec(const CommandContext& ctx, const protocol::Envelope& frame,
                      const std::string& sealed_b64, const std::string& reply_pub);
// Opens sealed_b64 with the agent's sealing key.
util::Result<std::string> OpenSealedCommand(const e2e::KeyPair* keys, std::string_view sealed_b64);

// --- Live streams --------------------------------------------------------------

// Runs one stream to its end; exactly one stream_end on every path.
void HandleStream(const CommandContext& ctx, const protocol::Envelope& frame);
// Applies a stream_stdin or stream_kill frame to the registered stream with
// that req_id. Never blocks.
void HandleStreamInput(const protocol::Envelope& frame);
// Kills every registered stream (the loop is stopping for good).
void KillAllStreams();

}  // namespace vesk::agent
