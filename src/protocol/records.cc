#include "protocol/records.h"

#include <algorithm>
#include <utility>

#include "json/json.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace vesk::protocol {

namespace {

using json::Writer;

// Encodes one object whose members `body` writes.
template <typename F>
std::string object(F&& body, std::size_t reserve = 0) {
  Writer w;
  if (reserve) w.Reserve(reserve);
  w.BeginObject();
  body(w);
  w.EndObject();
  return w.Take();
}

}  // namespace

namespace {

util::Status validPayload(std::string_view payload) {
  if (payload.empty()) return util::Ok();
  if (auto st = json::Validate(payload); !st) {
    return util::Wrap(st.error(), "invalid payload");
  }
  return util::Ok();
}

// Bytes that are not UTF-8 can only stand inside the strings of a valid
// payload; each becomes U+FFFD there, as the writer does for every text, so
// that the frame stays valid UTF-8 and a conforming peer takes it.
void repairUTF8(std::string& payload) {
  if (!util::ValidUTF8(payload)) payload = util::ToValidUTF8(payload);
}

// What comes before a payload: the object opened, up to its last key.
std::string headOf(std::string_view type, std::string_view req_id) {
  Writer w;
  w.BeginObject();
  w.Text("type", type);
  w.TextOmitEmpty("req_id", req_id);
  w.Key("payload");
  return w.Take();
}

// Builds the envelope around e's non-empty payload in the payload's own
// storage.
std::string aroundPayload(Envelope& e) {
  const std::string head = headOf(e.Type, e.ReqID);
  std::string out = std::move(e.Payload);
  out.reserve(head.size() + out.size() + 2);  // and a line feed to end a frame
  out.insert(0, head);
  out += '}';
  return out;
}

}  // namespace

util::Result<std::string> Marshal(Envelope&& e) {
  if (e.Payload.empty()) return Marshal(std::as_const(e));
  if (auto st = validPayload(e.Payload); !st) return st.error();
  repairUTF8(e.Payload);
  return aroundPayload(e);
}

std::string MarshalValidated(Envelope&& e) {
  if (e.Payload.empty()) return *Marshal(std::as_const(e));
  return aroundPayload(e);
}

std::string MarshalValidated(std::string_view type, std::string_view req_id,
                             std::string_view payload) {
  if (payload.empty()) return *Marshal(Envelope{std::string(type), std::string(req_id), ""});
  std::string out = headOf(type, req_id);
  out.reserve(out.size() + payload.size() + 2);  // and a line feed to end a frame
  out += payload;
  out += '}';
  return out;
}

util::Result<std::string> Marshal(const Envelope& e) {
  if (auto st = validPayload(e.Payload); !st) return st.error();
  if (!util::ValidUTF8(e.Payload)) return Marshal(Envelope(e));
  return object(
      [&](Writer& w) {
        w.Text("type", e.Type);
        w.TextOmitEmpty("req_id", e.ReqID);
        w.RawOmitEmpty("payload", e.Payload);
      },
      e.Payload.size() + e.Type.size() + e.ReqID.size() + 48);
}

util::Status Unmarshal(std::string_view text, Envelope* e) {
  return json::DecodeFirst(
      text, {{"type", &e->Type}, {"req_id", &e->ReqID}, {"payload", json::Raw(&e->Payload)}});
}

util::Status Unmarshal(std::string_view text, EnvelopeView* e) {
  return json::DecodeFirst(text, {{"type", &e->Type},
                                  {"req_id", &e->ReqID},
                                  {"payload", json::Custom([e](const json::Value& v, auto) {
                                     e->Payload = v.raw();
                                     return util::Ok();
                                   })}});
}

util::Status UnmarshalOwned(std::string&& text, Envelope* e) {
  return json::DecodeFirstOwned(
      std::move(text),
      {{"type", &e->Type}, {"req_id", &e->ReqID}, {"payload", json::Raw(&e->Payload)}});
}

std::string Marshal(const HelloRequest& r) {
  return object([&](Writer& w) {
    w.Text("auth", r.Auth);
    w.Text("pub_key", r.PubKey);
    w.Text("name", r.Name);
    w.TextOmitEmpty("agent_version", r.AgentVer);
    w.TextOmitEmpty("hostname", r.Hostname);
    w.TextOmitEmpty("os", r.OS);
    w.TextOmitEmpty("arch", r.Arch);
  });
}

util::Status Unmarshal(std::string_view text, HelloRequest* r) {
  return json::Decode(text, {{"auth", &r->Auth},
                             {"pub_key", &r->PubKey},
                             {"name", &r->Name},
                             {"agent_version", &r->AgentVer},
                             {"hostname", &r->Hostname},
                             {"os", &r->OS},
                             {"arch", &r->Arch}});
}

std::string Marshal(const HelloResponse& r) {
  return object([&](Writer& w) {
    w.Boolean("ok", r.OK);
    w.TextOmitEmpty("error", r.Error);
    w.TextOmitEmpty("server_version", r.ServerVer);
    w.TextOmitEmpty("server_auth", r.ServerAuth);
  });
}

util::Status Unmarshal(std::string_view text, HelloResponse* r) {
  return json::Decode(text, {{"ok", &r->OK},
                             {"error", &r->Error},
                             {"server_version", &r->ServerVer},
                             {"server_auth", &r->ServerAuth}});
}

std::string Marshal(const ExecCommand& r) {
  return object([&](Writer& w) {
    w.TextOmitEmpty("command", r.Command);
    w.TextListOmitEmpty("argv", r.Argv);
    w.IntegerOmitZero("timeout", r.Timeout);
    w.BooleanOmitFalse("fleet_approved", r.FleetApproved);
  });
}

util::Status Unmarshal(std::string_view text, ExecCommand* r) {
  return json::Decode(text, {{"command", &r->Command},
                             {"argv", &r->Argv},
                             {"timeout", &r->Timeout},
                             {"fleet_approved", &r->FleetApproved}});
}

std::string Marshal(const SealedExecCommand& r) {
  return object([&](Writer& w) {
    w.Text("sealed_b64", r.SealedB64);
    w.Text("reply_pub", r.ReplyPub);
    w.IntegerOmitZero("timeout", r.Timeout);
  });
}

util::Status Unmarshal(std::string_view text, SealedExecCommand* r) {
  return json::Decode(
      text, {{"sealed_b64", &r->SealedB64}, {"reply_pub", &r->ReplyPub}, {"timeout", &r->Timeout}});
}

void ExecResult::SetOutput(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  Stdout.assign(stdout_bytes);
  Stderr.assign(stderr_bytes);
  if (!util::ValidUTF8(stdout_bytes)) StdoutB64 = util::Base64Encode(stdout_bytes);
  if (!util::ValidUTF8(stderr_bytes)) StderrB64 = util::Base64Encode(stderr_bytes);
}

namespace {

std::string decodedB64(const std::string& b64) {
  auto bytes = util::Base64Decode(b64);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::pair<std::string, std::string> ExecResult::Output() const& {
  auto one = [](const std::string& text, const std::string& b64) {
    return b64.empty() ? text : decodedB64(b64);
  };
  return {one(Stdout, StdoutB64), one(Stderr, StderrB64)};
}

std::pair<std::string, std::string> ExecResult::Output() && {
  auto one = [](std::string& text, const std::string& b64) {
    return b64.empty() ? std::move(text) : decodedB64(b64);
  };
  return {one(Stdout, StdoutB64), one(Stderr, StderrB64)};
}

// Keys, digits and punctuation of an ExecResult take under 128 bytes; an
// envelope around it with a short type and request id under 256 more.
constexpr std::size_t kResultSlack = 384;

std::string Marshal(const ExecResult& r) {
  return object(
      [&](Writer& w) {
        w.Integer("exit_code", r.ExitCode);
        w.Text("stdout", r.Stdout);
        w.Text("stderr", r.Stderr);
        w.TextOmitEmpty("error", r.Error);
        w.TextOmitEmpty("stdout_b64", r.StdoutB64);
        w.TextOmitEmpty("stderr_b64", r.StderrB64);
      },
      // Room for the texts (escapes included), keys and digits, so that a
      // large output is written into one buffer without growing, and for an
      // envelope to be built around the result in place (Marshal(Envelope&&)).
      json::QuotedSize(r.Stdout) + json::QuotedSize(r.Stderr) + json::QuotedSize(r.Error) +
          json::QuotedSize(r.StdoutB64) + json::QuotedSize(r.StderrB64) + kResultSlack);
}

util::Status Unmarshal(std::string_view text, ExecResult* r) {
  return json::Decode(text, {{"exit_code", &r->ExitCode},
                             {"stdout", &r->Stdout},
                             {"stderr", &r->Stderr},
                             {"error", &r->Error},
                             {"stdout_b64", &r->StdoutB64},
                             {"stderr_b64", &r->StderrB64}});
}

util::Status UnmarshalOwned(std::string&& text, ExecResult* r) {
  return json::DecodeOwned(std::move(text), {{"exit_code", &r->ExitCode},
                                             {"stdout", &r->Stdout},
                                             {"stderr", &r->Stderr},
                                             {"error", &r->Error},
                                             {"stdout_b64", &r->StdoutB64},
                                             {"stderr_b64", &r->StderrB64}});
}

std::string Marshal(const SealedExecResult& r) {
  return object([&](Writer& w) {
    w.Text("sealed_b64", r.SealedB64);
    if (r.ExitCode) w.Integer("exit_code", *r.ExitCode);
  });
}

util::Status Unmarshal(std::string_view text, SealedExecResult* r) {
  return json::Decode(text, {{"sealed_b64", &r->SealedB64}, {"exit_code", &r->ExitCode}});
}

std::string Marshal(const StreamStart& r) {
  return object([&](Writer& w) {
    w.TextOmitEmpty("command", r.Command);
    w.TextListOmitEmpty("argv", r.Argv);
    w.BooleanOmitFalse("fleet_approved", r.FleetApproved);
  });
}

util::Status Unmarshal(std::string_view text, StreamStart* r) {
  return json::Decode(
      text, {{"command", &r->Command}, {"argv", &r->Argv}, {"fleet_approved", &r->FleetApproved}});
}

std::string Marshal(const StreamOut& r) {
  return object(
      [&](Writer& w) {
        w.Text("stream", r.Stream);
        w.Text("b64", r.B64);
      },
      r.B64.size() + 32);
}

util::Status Unmarshal(std::string_view text, StreamOut* r) {
  return json::Decode(text, {{"stream", &r->Stream}, {"b64", &r->B64}});
}

std::string StreamOutFrame(std::string_view req_id, std::string_view stream,
                           std::string_view bytes) {
  Writer w;
  w.BeginObject();
  w.Text("type", kTypeStreamOut);
  w.TextOmitEmpty("req_id", req_id);
  w.Key("payload");
  w.BeginObject();
  w.Text("stream", stream);
  w.Key("b64");
  std::string out = w.Take();
  // Base64 needs no escaping: the text goes between the quotes as it is.
  constexpr std::string_view kEnd = "\"}}\n";
  const std::size_t at = out.size() + 1;
  const std::size_t n = util::Base64Size(bytes.size());
  out.resize(at + n + kEnd.size());
  out[at - 1] = '"';
  util::Base64EncodeTo(bytes.data(), bytes.size(), out.data() + at);
  kEnd.copy(out.data() + at + n, kEnd.size());
  return out;
}

std::optional<StreamChunk> DecodeStreamOut(std::string_view payload) {
  // The shape this system's writers give is read in place, without a second
  // parse and copy of the base64. Anything else (other order, escapes,
  // spacing, a duplicate key) goes through the full decoder.
  constexpr std::string_view kHead = "{\"stream\":\"", kMid = "\",\"b64\":\"", kTail = "\"}";
  if (payload.starts_with(kHead) && payload.ends_with(kTail)) {
    std::string_view rest =
        payload.substr(kHead.size(), payload.size() - kHead.size() - kTail.size());
    const std::size_t q = rest.find('"');
    const std::string_view name = rest.substr(0, q);
    const bool plainName = std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && c != '\\';
    });
    if (q != std::string_view::npos && plainName && util::ValidUTF8(name) &&
        rest.substr(q).starts_with(kMid)) {
      const std::string_view b64 = rest.substr(q + kMid.size());
      // Base64 that decodes holds only its alphabet, '=' and line breaks; a
      // raw line break is not JSON, so without one the text is the value.
      if (b64.find('\n') == std::string_view::npos && b64.find('\r') == std::string_view::npos) {
        if (auto bytes = util::Base64Decode(b64)) {
          return StreamChunk{std::string(name), std::move(*bytes)};
        }
      }
    }
  }
  StreamOut out;
  if (!Unmarshal(payload, &out)) return std::nullopt;
  auto bytes = util::Base64Decode(out.B64);
  if (!bytes) return std::nullopt;
  return StreamChunk{std::move(out.Stream), std::move(*bytes)};
}

std::string Marshal(const StreamEnd& r) {
  return object([&](Writer& w) {
    w.Integer("exit_code", r.ExitCode);
    w.TextOmitEmpty("error", r.Error);
  });
}

util::Status Unmarshal(std::string_view text, StreamEnd* r) {
  return json::Decode(text, {{"exit_code", &r->ExitCode}, {"error", &r->Error}});
}

std::string Marshal(const StreamStdin& r) {
  return object([&](Writer& w) {
    w.Text("b64", r.B64);
    w.BooleanOmitFalse("eof", r.Eof);
  });
}

util::Status Unmarshal(std::string_view text, StreamStdin* r) {
  return json::Decode(text, {{"b64", &r->B64}, {"eof", &r->Eof}});
}

std::string Marshal(const StreamApprovalNeeded& r) {
  return object([&](Writer& w) {
    w.Integer("approval_id", r.ApprovalID);
    w.Text("command", r.Command);
    w.Text("reason", r.Reason);
    w.Integer("timeout", r.Timeout);
  });
}

util::Status Unmarshal(std::string_view text, StreamApprovalNeeded* r) {
  return json::Decode(text, {{"approval_id", &r->ApprovalID},
                             {"command", &r->Command},
                             {"reason", &r->Reason},
                             {"timeout", &r->Timeout}});
}

std::string Marshal(const PolicyUpdate& r) {
  return object([&](Writer& w) {
    w.Text("rules", r.Rules);
    w.Text("version", r.Version);
  });
}

util::Status Unmarshal(std::string_view text, PolicyUpdate* r) {
  return json::Decode(text, {{"rules", &r->Rules}, {"version", &r->Version}});
}

std::string Marshal(const PolicyAck& r) {
  return object([&](Writer& w) {
    w.Text("version", r.Version);
    w.TextOmitEmpty("error", r.Error);
  });
}

util::Status Unmarshal(std::string_view text, PolicyAck* r) {
  return json::Decode(text, {{"version", &r->Version}, {"error", &r->Error}});
}

std::string Marshal(const UpdateCommand& r) {
  return object([&](Writer& w) {
    w.TextOmitEmpty("url", r.URL);
    w.TextOmitEmpty("data_b64", r.DataB64);
    w.Text("sha256", r.Sha256);
    w.Text("version", r.Version);
    w.Text("sig", r.SigB64);
  });
}

util::Status Unmarshal(std::string_view text, UpdateCommand* r) {
  return json::Decode(text, {{"url", &r->URL},
                             {"data_b64", &r->DataB64},
                             {"sha256", &r->Sha256},
                             {"version", &r->Version},
                             {"sig", &r->SigB64}});
}

std::string Marshal(const PairStartReq& r) {
  return object([&](Writer& w) {
    w.Text("pub_key", r.PubKey);
    w.TextOmitEmpty("pub_e2e", r.PubE2E);
    w.TextOmitEmpty("hostname", r.Hostname);
    w.TextOmitEmpty("os", r.OS);
    w.TextOmitEmpty("arch", r.Arch);
    w.TextOmitEmpty("agent_version", r.AgentVer);
  });
}

util::Status Unmarshal(std::string_view text, PairStartReq* r) {
  return json::Decode(text, {{"pub_key", &r->PubKey},
                             {"pub_e2e", &r->PubE2E},
                             {"hostname", &r->Hostname},
                             {"os", &r->OS},
                             {"arch", &r->Arch},
                             {"agent_version", &r->AgentVer}});
}

std::string Marshal(const PairStartResponse& r) {
  return object([&](Writer& w) {
    w.Text("pair_id", r.PairID);
    w.Text("token", r.Token);
    w.Text("code", r.Code);
    w.Text("expires", r.Expires);
  });
}

util::Status Unmarshal(std::string_view text, PairStartResponse* r) {
  return json::Decode(text, {{"pair_id", &r->PairID},
                             {"token", &r->Token},
                             {"code", &r->Code},
                             {"expires", &r->Expires}});
}

std::string Marshal(const PairStatusReq& r) {
  return object([&](Writer& w) { w.Text("token", r.Token); });
}

util::Status Unmarshal(std::string_view text, PairStatusReq* r) {
  return json::Decode(text, {{"token", &r->Token}});
}

std::string Marshal(const PairStatusResponse& r) {
  return object([&](Writer& w) {
    w.Text("state", r.State);
    w.TextOmitEmpty("machine", r.Machine);
  });
}

util::Status Unmarshal(std::string_view text, PairStatusResponse* r) {
  return json::Decode(text, {{"state", &r->State}, {"machine", &r->Machine}});
}

std::string Marshal(const PairClaimRequest& r) {
  return object([&](Writer& w) {
    w.Text("pub_key", r.PubKey);
    w.TextOmitEmpty("pub_e2e", r.PubE2E);
    w.Text("token", r.Token);
    w.Text("name", r.Name);
    w.Text("auth", r.Auth);
    w.BooleanOmitFalse("temporary", r.Temporary);
  });
}

util::Status Unmarshal(std::string_view text, PairClaimRequest* r) {
  return json::Decode(text, {{"pub_key", &r->PubKey},
                             {"pub_e2e", &r->PubE2E},
                             {"token", &r->Token},
                             {"name", &r->Name},
                             {"auth", &r->Auth},
                             {"temporary", &r->Temporary}});
}

std::string Marshal(const RegisterAPIKeyReq& r) {
  return object([&](Writer& w) {
    w.Text("api_key", r.APIKey);
    w.Text("pub_key", r.PubKey);
    w.TextOmitEmpty("pub_e2e", r.PubE2E);
    w.Text("name", r.Name);
    w.TextOmitEmpty("hostname", r.Hostname);
    w.TextOmitEmpty("os", r.OS);
    w.TextOmitEmpty("arch", r.Arch);
    w.TextOmitEmpty("agent_version", r.AgentVer);
    w.BooleanOmitFalse("temporary", r.Temporary);
  });
}

util::Status Unmarshal(std::string_view text, RegisterAPIKeyReq* r) {
  return json::Decode(text, {{"api_key", &r->APIKey},
                             {"pub_key", &r->PubKey},
                             {"pub_e2e", &r->PubE2E},
                             {"name", &r->Name},
                             {"hostname", &r->Hostname},
                             {"os", &r->OS},
                             {"arch", &r->Arch},
                             {"agent_version", &r->AgentVer},
                             {"temporary", &r->Temporary}});
}

}  // namespace vesk::protocol
