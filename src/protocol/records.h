#pragma once
// The records exchanged with the control plane and their exact JSON forms:
// keys in the listed order, "omit" fields left out when empty, zero or false.
// Marshal gives compact JSON without a trailing line feed; Unmarshal reads
// one JSON value (an object, or null which sets nothing), ignores unknown
// members, leaves missing ones as they are and fails with the decoder's
// message (see json.h) on bad syntax or a member of the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vesk::protocol {

// Frame types.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeExec = "exec";
inline constexpr std::string_view kTypeExecResult = "exec_result";
inline constexpr std::string_view kTypeExecStream = "exec_stream";
inline constexpr std::string_view kTypeStreamOut = "stream_out";
inline constexpr std::string_view kTypeStreamEnd = "stream_end";
inline constexpr std::string_view kTypeStreamStdin = "stream_stdin";
inline constexpr std::string_view kTypeStreamKill = "stream_kill";
inline constexpr std::string_view kTypePolicy = "policy";
inline constexpr std::string_view kTypePolicyAck = "policy_ack";
inline constexpr std::string_view kTypeUpdate = "update";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeRevoked = "revoked";
inline constexpr std::string_view kTypeDeleted = "deleted";
inline constexpr std::string_view kTypeRetire = "retire";
inline constexpr std::string_view kTypeApprovalNeeded = "approval_needed";

// Every WebSocket frame: type, req_id (omit), payload (omit; raw JSON).
struct Envelope {
  std::string Type;
  std::string ReqID;
  std::string Payload;  // the exact JSON text of the payload value, or empty
};
// The payload is embedded as a JSON value; one that is not exactly one valid
// JSON value fails with "invalid payload: " and the decoder's message. Bytes
// of it that are not UTF-8 (they can stand only inside its strings) are
// written as U+FFFD, one per byte, so that every frame is valid UTF-8.
util::Result<std::string> Marshal(const Envelope& e);
// The same, building the text around the payload in the payload's own
// storage instead of copying it. e.Payload is consumed.
util::Result<std::string> Marshal(Envelope&& e);
// The same for a payload known to be one valid JSON value of valid UTF-8, as
// the payload of an Envelope decoded from a text message is (a text message
// is valid UTF-8 by the WebSocket rules): relaying it takes no second check.
std::string MarshalValidated(Envelope&& e);
// The same around a payload held elsewhere (see EnvelopeView), copied once.
std::string MarshalValidated(std::string_view type, std::string_view req_id,
                             std::string_view payload);
// Reads the first JSON value of text; what follows it is ignored. Payload
// receives the exact bytes of the payload member's value.
util::Status Unmarshal(std::string_view text, Envelope* e);
// The same, taking the message over: a large payload keeps text's storage
// instead of being copied out of it. text is consumed.
util::Status UnmarshalOwned(std::string&& text, Envelope* e);
// An envelope read in place, for a payload that is only passed on: Payload
// is the payload member's exact bytes within the text read, which must
// outlive it; empty when the member is absent or null.
struct EnvelopeView {
  std::string Type;
  std::string ReqID;
  std::string_view Payload;
};
util::Status Unmarshal(std::string_view text, EnvelopeView* e);

// hello, agent -> control plane.
struct HelloRequest {
  std::string Auth;      // auth
  std::string PubKey;    // pub_key
  std::string Name;      // name
  std::string AgentVer;  // agent_version, omit
  std::string Hostname;  // hostname, omit
  std::string OS;        // os, omit
  std::string Arch;      // arch, omit
};

struct HelloResponse {
  bool OK = false;         // ok
  std::string Error;       // error, omit
  std::string ServerVer;   // server_version, omit
  std::string ServerAuth;  // server_auth, omit
};

struct ExecCommand {
  std::string Command;            // command, omit
  std::vector<std::string> Argv;  // argv, omit
  std::int64_t Timeout = 0;       // timeout (seconds), omit
  bool FleetApproved = false;     // fleet_approved, omit
};

struct SealedExecCommand {
  std::string SealedB64;     // sealed_b64
  std::string ReplyPub;      // reply_pub
  std::int64_t Timeout = 0;  // timeout, omit
};

struct ExecResult {
  std::int64_t ExitCode = 0;  // exit_code
  std::string Stdout;         // stdout (may hold invalid UTF-8 before encoding)
  std::string Stderr;         // stderr
  std::string Error;          // error, omit
  std::string StdoutB64;      // stdout_b64, omit
  std::string StderrB64;      // stderr_b64, omit

  // Stores the captured bytes unchanged as text; a stream whose bytes are
  // not valid UTF-8 also gets its b64 field (otherwise that field is kept).
  void SetOutput(std::string_view stdout_bytes, std::string_view stderr_bytes);
  // The bytes for display: a non-empty b64 field decoded (empty when it does
  // not decode, the text then unused), else the text field.
  std::pair<std::string, std::string> Output() const&;
  // The same, moving the text fields out instead of copying them.
  std::pair<std::string, std::string> Output() &&;
};

struct SealedExecResult {
  std::string SealedB64;                 // sealed_b64
  std::optional<std::int64_t> ExitCode;  // exit_code, omitted when absent
};

struct StreamStart {
  std::string Command;            // command, omit
  std::vector<std::string> Argv;  // argv, omit
  bool FleetApproved = false;     // fleet_approved, omit
};

struct StreamOut {
  std::string Stream;  // stream: "stdout" or "stderr"
  std::string B64;     // b64
};

struct StreamEnd {
  std::int64_t ExitCode = 0;  // exit_code
  std::string Error;          // error, omit
};

struct StreamStdin {
  std::string B64;   // b64
  bool Eof = false;  // eof, omit
};

struct StreamApprovalNeeded {
  std::int64_t ApprovalID = 0;  // approval_id
  std::string Command;          // command
  std::string Reason;           // reason
  std::int64_t Timeout = 0;     // timeout
};

struct PolicyUpdate {
  std::string Rules;    // rules
  std::string Version;  // version
};

struct PolicyAck {
  std::string Version;  // version
  std::string Error;    // error, omit
};

struct UpdateCommand {
  std::string URL;      // url, omit
  std::string DataB64;  // data_b64, omit
  std::string Sha256;   // sha256
  std::string Version;  // version
  std::string SigB64;   // sig
};

struct PairStartReq {
  std::string PubKey;    // pub_key
  std::string PubE2E;    // pub_e2e, omit
  std::string Hostname;  // hostname, omit
  std::string OS;        // os, omit
  std::string Arch;      // arch, omit
  std::string AgentVer;  // agent_version, omit
};

struct PairStartResponse {
  std::string PairID;   // pair_id
  std::string Token;    // token
  std::string Code;     // code
  std::string Expires;  // expires
};

struct PairStatusReq {
  std::string Token;  // token
};

struct PairStatusResponse {
  std::string State;    // state
  std::string Machine;  // machine, omit
};

struct PairClaimRequest {
  std::string PubKey;      // pub_key
  std::string PubE2E;      // pub_e2e, omit
  std::string Token;       // token
  std::string Name;        // name
  std::string Auth;        // auth
  bool Temporary = false;  // temporary, omit
};

struct RegisterAPIKeyReq {
  std::string APIKey;      // api_key
  std::string PubKey;      // pub_key
  std::string PubE2E;      // pub_e2e, omit
  std::string Name;        // name
  std::string Hostname;    // hostname, omit
  std::string OS;          // os, omit
  std::string Arch;        // arch, omit
  std::string AgentVer;    // agent_version, omit
  bool Temporary = false;  // temporary, omit
};

// Marshal and Unmarshal of every other record.
std::string Marshal(const HelloRequest& r);
util::Status Unmarshal(std::string_view text, HelloRequest* r);
std::string Marshal(const HelloResponse& r);
util::Status Unmarshal(std::string_view text, HelloResponse* r);
std::string Marshal(const ExecCommand& r);
util::Status Unmarshal(std::string_view text, ExecCommand* r);
std::string Marshal(const SealedExecCommand& r);
util::Status Unmarshal(std::string_view text, SealedExecCommand* r);
// Compact JSON of the six fields, '<' '>' '&' unescaped, no line feed after.
std::string Marshal(const ExecResult& r);
util::Status Unmarshal(std::string_view text, ExecResult* r);
// The same, taking text over: the largest output text is decoded in text's
// own storage instead of a copy. text is consumed.
util::Status UnmarshalOwned(std::string&& text, ExecResult* r);
std::string Marshal(const SealedExecResult& r);
util::Status Unmarshal(std::string_view text, SealedExecResult* r);
std::string Marshal(const StreamStart& r);
util::Status Unmarshal(std::string_view text, StreamStart* r);
std::string Marshal(const StreamOut& r);
util::Status Unmarshal(std::string_view text, StreamOut* r);
// The whole stream_out frame for one read of output, line feed included: the
// bytes WSConn::WriteEnvelope sends for Marshal(StreamOut{stream, base64 of
// bytes}), built in one buffer with the base64 written in place.
std::string StreamOutFrame(std::string_view req_id, std::string_view stream,
                           std::string_view bytes);
// One stream_out payload with its b64 decoded; nullopt when either the
// payload or its base64 does not decode.
struct StreamChunk {
  std::string Stream;
  std::string Bytes;
};
std::optional<StreamChunk> DecodeStreamOut(std::string_view payload);
std::string Marshal(const StreamEnd& r);
util::Status Unmarshal(std::string_view text, StreamEnd* r);
std::string Marshal(const StreamStdin& r);
util::Status Unmarshal(std::string_view text, StreamStdin* r);
std::string Marshal(const StreamApprovalNeeded& r);
util::Status Unmarshal(std::string_view text, StreamApprovalNeeded* r);
std::string Marshal(const PolicyUpdate& r);
util::Status Unmarshal(std::string_view text, PolicyUpdate* r);
std::string Marshal(const PolicyAck& r);
util::Status Unmarshal(std::string_view text, PolicyAck* r);
std::string Marshal(const UpdateCommand& r);
util::Status Unmarshal(std::string_view text, UpdateCommand* r);
std::string Marshal(const PairStartReq& r);
util::Status Unmarshal(std::string_view text, PairStartReq* r);
std::string Marshal(const PairStartResponse& r);
util::Status Unmarshal(std::string_view text, PairStartResponse* r);
std::string Marshal(const PairStatusReq& r);
util::Status Unmarshal(std::string_view text, PairStatusReq* r);
std::string Marshal(const PairStatusResponse& r);
util::Status Unmarshal(std::string_view text, PairStatusResponse* r);
std::string Marshal(const PairClaimRequest& r);
util::Status Unmarshal(std::string_view text, PairClaimRequest* r);
std::string Marshal(const RegisterAPIKeyReq& r);
util::Status Unmarshal(std::string_view text, RegisterAPIKeyReq* r);

}  // namespace vesk::protocol
