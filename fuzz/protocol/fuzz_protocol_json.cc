// Reads arbitrary bytes (up to 9 MiB: scripts/fuzz.sh sets -max_len) as an
// Envelope and as an ExecResult (from the bytes and from the envelope's
// payload), both by copying and by taking the text over, and as every other
// record. The two ways must agree, whatever decodes must encode and read
// back unchanged (decoded texts are valid UTF-8, so nothing is lost on the
// way), and every written frame is valid UTF-8 and valid JSON. The in-place
// envelope and stream_out readers must agree with the full decoders.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "protocol/records.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace {

using vesk::protocol::Envelope;
using vesk::protocol::ExecResult;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const ExecResult& a, const ExecResult& b) {
  return a.ExitCode == b.ExitCode && a.Stdout == b.Stdout && a.Stderr == b.Stderr &&
         a.Error == b.Error && a.StdoutB64 == b.StdoutB64 && a.StderrB64 == b.StderrB64;
}

void checkResult(std::string_view text) {
  ExecResult copied, owned;
  auto a = vesk::protocol::Unmarshal(text, &copied);
  auto b = vesk::protocol::UnmarshalOwned(std::string(text), &owned);
  require(a.ok() == b.ok());
  if (!a.ok()) {
    require(a.error().message() == b.error().message());
    return;
  }
  require(same(copied, owned));
  auto out = copied.Output();
  require(std::move(owned).Output() == out);

  const std::string m = vesk::protocol::Marshal(copied);
  require(vesk::util::ValidUTF8(m));
  require(vesk::json::Validate(m).ok());
  ExecResult back;
  require(vesk::protocol::Unmarshal(m, &back).ok());
  require(same(back, copied));
}

// Whatever decodes as T writes valid UTF-8 JSON that reads back to the same
// record (compared through its written form).
template <typename T>
void roundTrip(std::string_view text) {
  T r;
  if (!vesk::protocol::Unmarshal(text, &r).ok()) return;
  const std::string m = vesk::protocol::Marshal(r);
  require(vesk::util::ValidUTF8(m));
  require(vesk::json::Validate(m).ok());
  T back;
  require(vesk::protocol::Unmarshal(m, &back).ok());
  require(vesk::protocol::Marshal(back) == m);
}

template <typename... T>
void roundTripAll(std::string_view text) {
  (roundTrip<T>(text), ...);
}

void checkRecords(std::string_view text) {
  using namespace vesk::protocol;
  roundTripAll<HelloRequest, HelloResponse, ExecCommand, SealedExecCommand, SealedExecResult,
               StreamStart, StreamOut, StreamEnd, StreamStdin, StreamApprovalNeeded, PolicyUpdate,
               PolicyAck, UpdateCommand, PairStartReq, PairStartResponse, PairStatusReq,
               PairStatusResponse, PairClaimRequest, RegisterAPIKeyReq>(text);
}

// The in-place stream_out reader gives exactly what the full decoder gives,
// and a chunk it reads, framed again by the agent's writer, reads back.
void checkStreamOut(std::string_view text) {
  using namespace vesk::protocol;
  auto quick = DecodeStreamOut(text);
  std::optional<StreamChunk> full;
  StreamOut out;
  if (Unmarshal(text, &out).ok()) {
    if (auto bytes = vesk::util::Base64Decode(out.B64)) full = StreamChunk{out.Stream, *bytes};
  }
  require(quick.has_value() == full.has_value());
  if (!quick) return;
  require(quick->Stream == full->Stream && quick->Bytes == full->Bytes);

  Envelope framed;
  require(Unmarshal(StreamOutFrame("r", quick->Stream, quick->Bytes), &framed).ok());
  auto again = DecodeStreamOut(framed.Payload);
  require(again && again->Stream == quick->Stream && again->Bytes == quick->Bytes);
}

// The in-place envelope reader decodes exactly what the full decoder does
// (e, or null when that failed), a null payload aside, and the relay's
// frame built over its view is the one built from the full record.
void checkView(std::string_view text, const Envelope* e) {
  using namespace vesk::protocol;
  EnvelopeView v;
  require(Unmarshal(text, &v).ok() == (e != nullptr));
  if (e == nullptr) return;
  require(v.Type == e->Type && v.ReqID == e->ReqID);
  require(v.Payload == e->Payload || (v.Payload.empty() && e->Payload == "null"));
  if (v.Payload.empty() || !vesk::util::ValidUTF8(text)) return;
  require(MarshalValidated(v.Type, "", v.Payload) == *Marshal(Envelope{e->Type, "", e->Payload}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Envelope e, eo;
  auto st = vesk::protocol::Unmarshal(in, &e);
  auto sto = vesk::protocol::UnmarshalOwned(std::string(in), &eo);
  require(st.ok() == sto.ok());
  if (st.ok()) {
    require(e.Type == eo.Type && e.ReqID == eo.ReqID && e.Payload == eo.Payload);
    // A payload read from a message is one JSON value, so it frames again,
    // as valid UTF-8: bytes that are not are written as U+FFFD.
    auto m = vesk::protocol::Marshal(e);
    require(m.ok());
    require(vesk::util::ValidUTF8(*m));
    auto in_place = vesk::protocol::Marshal(Envelope(e));
    require(in_place.ok() && *in_place == *m);
    Envelope back;
    require(vesk::protocol::Unmarshal(*m, &back).ok());
    require(back.Type == e.Type && back.ReqID == e.ReqID &&
            back.Payload == vesk::util::ToValidUTF8(e.Payload));
    checkResult(e.Payload);
    checkRecords(e.Payload);
    checkStreamOut(e.Payload);
  } else {
    require(st.error().message() == sto.error().message());
  }
  checkView(in, st.ok() ? &e : nullptr);
  checkResult(in);
  checkRecords(in);
  checkStreamOut(in);

  // The size the writer reserves is the size it writes.
  std::string quoted;
  vesk::json::AppendString(quoted, in);
  require(quoted.size() == vesk::json::QuotedSize(in));
  return 0;
}
