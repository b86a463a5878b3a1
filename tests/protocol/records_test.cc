#include "protocol/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/json.h"
#include "util/codec.h"

namespace vesk::protocol {
namespace {

// Encodes a record, compares the exact bytes, decodes them back and encodes
// again: the round trip must give the same bytes.
template <typename T>
void expectForm(const T& r, const std::string& want) {
  std::string got;
  if constexpr (std::is_same_v<T, Envelope>) {
    auto m = Marshal(r);
    ASSERT_TRUE(m.ok()) << m.error().message();
    got = *m;
  } else {
    got = Marshal(r);
  }
  EXPECT_EQ(got, want);
  T back{};
  auto st = Unmarshal(got, &back);
  ASSERT_TRUE(st.ok()) << st.error().message();
  if constexpr (std::is_same_v<T, Envelope>) {
    EXPECT_EQ(*Marshal(back), want);
  } else {
    EXPECT_EQ(Marshal(back), want);
  }
}

TEST(Records, ExactFormsFullAndEmpty) {
  SCOPED_TRACE("envelope");
  expectForm(Envelope{"exec_result", "r1", R"({"a":1})"},
             R"({"type":"exec_result","req_id":"r1","payload":{"a":1}})");
  expectForm(Envelope{"retire", "", ""}, R"({"type":"retire"})");
  expectForm(Envelope{"", "", ""}, R"({"type":""})");

  expectForm(HelloRequest{"v1 sig", "ab", "org-m", "v0.6.2", "h", "linux", "amd64"},
             R"({"auth":"v1 sig","pub_key":"ab","name":"org-m","agent_version":"v0.6.2",)"
             R"("hostname":"h","os":"linux","arch":"amd64"})");
  expectForm(HelloRequest{}, R"({"auth":"","pub_key":"","name":""})");
  expectForm(HelloResponse{true, "e", "1.0", "v1 x"},
             R"({"ok":true,"error":"e","server_version":"1.0","server_auth":"v1 x"})");
  expectForm(HelloResponse{}, R"({"ok":false})");

  expectForm(ExecCommand{"dir", {"ls", "-l"}, 30, true},
             R"({"command":"dir","argv":["ls","-l"],"timeout":30,"fleet_approved":true})");
  expectForm(ExecCommand{}, "{}");
  expectForm(SealedExecCommand{"c2Vh", "00ff", 5},
             R"({"sealed_b64":"c2Vh","reply_pub":"00ff","timeout":5})");
  expectForm(SealedExecCommand{}, R"({"sealed_b64":"","reply_pub":""})");

  expectForm(ExecResult{-1, "o", "e", "timed out", "b1", "b2"},
             R"({"exit_code":-1,"stdout":"o","stderr":"e","error":"timed out",)"
             R"("stdout_b64":"b1","stderr_b64":"b2"})");
  expectForm(ExecResult{}, R"({"exit_code":0,"stdout":"","stderr":""})");
  expectForm(ExecResult{4294967295, "", "", "", "", ""},
             R"({"exit_code":4294967295,"stdout":"","stderr":""})");
  expectForm(SealedExecResult{"x", 0}, R"({"sealed_b64":"x","exit_code":0})");
  expectForm(SealedExecResult{"x", std::nullopt}, R"({"sealed_b64":"x"})");

  expectForm(StreamStart{"top", {"a"}, true},
             R"({"command":"top","argv":["a"],"fleet_approved":true})");
  expectForm(StreamStart{}, "{}");
  expectForm(StreamOut{"stdout", "QQ=="}, R"({"stream":"stdout","b64":"QQ=="})");
  expectForm(StreamOut{}, R"({"stream":"","b64":""})");
  expectForm(StreamEnd{130, "killed"}, R"({"exit_code":130,"error":"killed"})");
  expectForm(StreamEnd{}, R"({"exit_code":0})");
  expectForm(StreamStdin{"QQ==", true}, R"({"b64":"QQ==","eof":true})");
  expectForm(StreamStdin{}, R"({"b64":""})");
  expectForm(StreamApprovalNeeded{9007199254740993, "rm", "why", 60},
             R"({"approval_id":9007199254740993,"command":"rm","reason":"why","timeout":60})");
  expectForm(StreamApprovalNeeded{}, R"({"approval_id":0,"command":"","reason":"","timeout":0})");

  expectForm(PolicyUpdate{"deny x", "abc"}, R"({"rules":"deny x","version":"abc"})");
  expectForm(PolicyUpdate{}, R"({"rules":"","version":""})");
  expectForm(PolicyAck{"", "bad"}, R"({"version":"","error":"bad"})");
  expectForm(PolicyAck{}, R"({"version":""})");
  expectForm(UpdateCommand{"https://u", "ZA==", "aa", "v1", "c2ln"},
             R"({"url":"https://u","data_b64":"ZA==","sha256":"aa","version":"v1","sig":"c2ln"})");
  expectForm(UpdateCommand{}, R"({"sha256":"","version":"","sig":""})");

  expectForm(PairStartReq{"k", "e", "h", "linux", "amd64", "v0.6.2"},
             R"({"pub_key":"k","pub_e2e":"e","hostname":"h","os":"linux","arch":"amd64",)"
             R"("agent_version":"v0.6.2"})");
  expectForm(PairStartReq{}, R"({"pub_key":""})");
  expectForm(PairStartResponse{"p", "t", "c", "x"},
             R"({"pair_id":"p","token":"t","code":"c","expires":"x"})");
  expectForm(PairStatusReq{"t"}, R"({"token":"t"})");
  expectForm(PairStatusResponse{"approved", "o-m"}, R"({"state":"approved","machine":"o-m"})");
  expectForm(PairStatusResponse{}, R"({"state":""})");
  expectForm(PairClaimRequest{"k", "e", "t", "n", "a", true},
             R"({"pub_key":"k","pub_e2e":"e","token":"t","name":"n","auth":"a","temporary":true})");
  expectForm(PairClaimRequest{}, R"({"pub_key":"","token":"","name":"","auth":""})");
  expectForm(RegisterAPIKeyReq{"ak", "k", "e", "n", "h", "linux", "amd64", "v", true},
             R"({"api_key":"ak","pub_key":"k","pub_e2e":"e","name":"n","hostname":"h",)"
             R"("os":"linux","arch":"amd64","agent_version":"v","temporary":true})");
  expectForm(RegisterAPIKeyReq{}, R"({"api_key":"","pub_key":"","name":""})");
}

TEST(Envelope, ReadsFirstValueAndKeepsPayloadBytes) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
    Envelope want;
  } kCases[] = {
      {"payload bytes kept",
       "{\"type\":\"exec\",\"req_id\":\"7\",\"payload\": {\"command\" : \"a\\u003cb\"} }\n",
       true,
       {"exec", "7", "{\"command\" : \"a\\u003cb\"}"}},
      {"trailing garbage ignored", R"({"type":"pong"} not json)", true, {"pong", "", ""}},
      {"second value ignored", R"({"type":"a"}{"type":"b"})", true, {"a", "", ""}},
      {"null", "null", true, {"", "", ""}},
      {"null payload kept as text", R"({"type":"x","payload":null})", true, {"x", "", "null"}},
      {"unknown keys", R"({"type":"x","extra":[1,{}]})", true, {"x", "", ""}},
      {"empty", "", false, {}},
      {"not json", "hello", false, {}},
      {"number", "5", false, {}},
      {"type not text", R"({"type":5})", false, {}},
      {"truncated", R"({"type":"x","payload":{)", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Envelope e;
    auto st = Unmarshal(c.in, &e);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    if (c.ok) {
      EXPECT_EQ(e.Type, c.want.Type);
      EXPECT_EQ(e.ReqID, c.want.ReqID);
      EXPECT_EQ(e.Payload, c.want.Payload);
    }
  }
}

TEST(Envelope, RefusesAPayloadThatIsNotOneJSONValue) {
  for (const char* bad : {"{", "{} {}", "abc", "\"x"}) {
    SCOPED_TRACE(bad);
    const Envelope e{"exec_result", "1", bad};
    auto m = Marshal(e);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind("invalid payload: ", 0), 0u);
    auto moved = Marshal(Envelope(e));
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(), m.error().message());
  }
}

TEST(ExecResult, SetOutputAndOutput) {
  ExecResult r;
  r.SetOutput(std::string("\xFF\xFE"
                          "A",
                          3),
              "ok\n");
  EXPECT_EQ(r.Stdout, std::string("\xFF\xFE"
                                  "A",
                                  3));
  EXPECT_EQ(r.StdoutB64, "//5B");
  EXPECT_EQ(r.StderrB64, "");
  const std::string m = Marshal(r);
  EXPECT_EQ(m,
            "{\"exit_code\":0,\"stdout\":\"\xEF\xBF\xBD\xEF\xBF\xBD"
            "A\",\"stderr\":\"ok\\n\","
            "\"stdout_b64\":\"//5B\"}");
  ExecResult back;
  ASSERT_TRUE(Unmarshal(m, &back).ok());
  auto [out, err] = back.Output();
  EXPECT_EQ(out, std::string("\xFF\xFE"
                             "A",
                             3));
  EXPECT_EQ(err, "ok\n");

  // A b64 field set earlier is kept when the new output is valid.
  ExecResult keep;
  keep.StdoutB64 = "QQ==";
  keep.SetOutput("x", "y");
  EXPECT_EQ(keep.StdoutB64, "QQ==");

  ExecResult broken;
  broken.Stdout = "text";
  broken.StdoutB64 = "not base64!";
  broken.Stderr = "e";
  EXPECT_EQ(broken.Output(), std::make_pair(std::string(), std::string("e")));
}

// A large result through the copying and the owning paths gives the same
// record and the same bytes for display.
TEST(ExecResult, OwnedPathsMatchCopyingOnes) {
  std::string bytes;
  for (int i = 0; i < 2000; ++i) bytes += "line\t\"q\" \\ caf\xC3\xA9 <&>\r\n";
  for (bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "valid output" : "invalid output");
    ExecResult r;
    r.ExitCode = 3;
    r.SetOutput(valid ? bytes : bytes + "\xFF", "err\x01");
    const Envelope env{"exec_result", "r9", Marshal(r)};
    auto frame = Marshal(env);
    ASSERT_TRUE(frame.ok());
    auto built_in_place = Marshal(Envelope(env));
    ASSERT_TRUE(built_in_place.ok());
    EXPECT_EQ(*built_in_place, *frame);

    Envelope copied, owned;
    ASSERT_TRUE(Unmarshal(*frame, &copied).ok());
    std::string text = *frame;
    ASSERT_TRUE(UnmarshalOwned(std::move(text), &owned).ok());
    EXPECT_EQ(owned.Type, "exec_result");
    EXPECT_EQ(owned.ReqID, "r9");
    EXPECT_EQ(owned.Payload, copied.Payload);

    ExecResult a, b;
    ASSERT_TRUE(Unmarshal(copied.Payload, &a).ok());
    ASSERT_TRUE(UnmarshalOwned(std::move(owned.Payload), &b).ok());
    EXPECT_EQ(b.ExitCode, 3);
    EXPECT_EQ(b.Stdout, a.Stdout);
    EXPECT_EQ(b.Stderr, a.Stderr);
    EXPECT_EQ(b.StdoutB64, a.StdoutB64);
    auto want = a.Output();
    EXPECT_EQ(want.first, valid ? bytes : bytes + "\xFF");
    EXPECT_EQ(want.second, "err\x01");
    EXPECT_EQ(std::move(b).Output(), want);
  }
}

TEST(ExecResult, MarshalResultKeepsHtmlCharactersAndEndsWithBrace) {
  ExecResult r;
  r.Stdout = "a<b&c";
  r.Stderr = "x>y";
  const std::string m = Marshal(r);
  EXPECT_NE(m.find("\"stdout\":\"a<b&c\""), std::string::npos);
  EXPECT_NE(m.find("\"stderr\":\"x>y\""), std::string::npos);
  EXPECT_EQ(m.back(), '}');
}

// The stream path's shortcuts against the general encoder and decoder: the
// built frame is byte for byte what WriteEnvelope sends, the relay encoding
// of a checked payload is the checking one's, and the in-place reader gives
// what the full decoder gives, whatever the payload's shape.
TEST(StreamOut, FrameMatchesTheGeneralEncoding) {
  std::string large;
  for (int i = 0; i < 32769; ++i) large += static_cast<char>(i * 7 + i / 256);
  const struct {
    std::string req_id, stream, bytes;
  } kCases[] = {
      {"console", "stdout", ""},           // no bytes: empty base64
      {"7", "stderr", "a"},                // two '=' of padding
      {"", "stdout", "ab"},                // req_id left out; one '='
      {"q\"\\\x01", "std\x01out", "abc"},  // names that need escaping
      {"s-1", "stdout", large},            // a whole read of binary bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.req_id);
    auto want = Marshal(Envelope{"stream_out", c.req_id,
                                 Marshal(StreamOut{c.stream, util::Base64Encode(c.bytes)})});
    ASSERT_TRUE(want.ok());
    const std::string frame = StreamOutFrame(c.req_id, c.stream, c.bytes);
    EXPECT_EQ(frame, *want + "\n");
    Envelope env;
    ASSERT_TRUE(Unmarshal(frame, &env).ok());
    auto chunk = DecodeStreamOut(env.Payload);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->Stream, c.stream);
    EXPECT_EQ(chunk->Bytes, c.bytes);

    EnvelopeView view;
    ASSERT_TRUE(Unmarshal(frame, &view).ok());
    EXPECT_EQ(view.Type, env.Type);
    EXPECT_EQ(view.ReqID, env.ReqID);
    EXPECT_EQ(view.Payload, env.Payload);

    Envelope relayed{"stream_out", "", env.Payload};
    auto checked = Marshal(Envelope(relayed));
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(MarshalValidated("stream_out", "", view.Payload), *checked);
    EXPECT_EQ(MarshalValidated("stream_out", c.req_id, view.Payload), *want);
    EXPECT_EQ(MarshalValidated(std::move(relayed)), *checked);
  }
  EXPECT_EQ(MarshalValidated(Envelope{"stream_end", "", ""}), R"({"type":"stream_end"})");
  EXPECT_EQ(MarshalValidated("stream_end", "", ""), R"({"type":"stream_end"})");
  // A payload absent or null leaves the view empty; one that is not JSON
  // fails the read.
  for (const char* text : {R"({"type":"stream_out","req_id":"r"})",
                           R"({"type":"stream_out","req_id":"r","payload":null})"}) {
    EnvelopeView view;
    ASSERT_TRUE(Unmarshal(text, &view).ok()) << text;
    EXPECT_EQ(view.ReqID, "r");
    EXPECT_TRUE(view.Payload.empty()) << text;
  }
  EnvelopeView bad;
  EXPECT_FALSE(Unmarshal(R"({"type":"stream_out","payload":{"b64":"x})", &bad).ok());
}

TEST(StreamOut, InPlaceReaderAgreesWithTheFullDecoder) {
  const struct {
    const char* name;
    std::string payload;
    std::optional<StreamChunk> want;
  } kCases[] = {
      {"writer shape", R"({"stream":"stderr","b64":"Zm9v"})", StreamChunk{"stderr", "foo"}},
      {"empty", R"({"stream":"stdout","b64":""})", StreamChunk{"stdout", ""}},
      {"keys swapped", R"({"b64":"Zm8=","stream":"stdout"})", StreamChunk{"stdout", "fo"}},
      {"spaces", R"({ "stream" : "stdout" , "b64" : "Zg==" })", StreamChunk{"stdout", "f"}},
      {"escaped slash", R"({"stream":"stdout","b64":"Pz8\/"})", StreamChunk{"stdout", "???"}},
      {"escaped name", R"({"stream":"std\u0065rr","b64":"Zg=="})", StreamChunk{"stderr", "f"}},
      {"duplicate key, last wins", R"({"stream":"stdout","b64":"Zg==","b64":"Zm8="})",
       StreamChunk{"stdout", "fo"}},
      {"name not UTF-8", "{\"stream\":\"s\xFF\",\"b64\":\"Zg==\"}",
       StreamChunk{"s\xEF\xBF\xBD", "f"}},
      {"escaped line feed", R"({"stream":"stdout","b64":"Zg\n=="})", StreamChunk{"stdout", "f"}},
      {"raw line feed", "{\"stream\":\"stdout\",\"b64\":\"Zg\n==\"}", std::nullopt},
      {"raw control in name", "{\"stream\":\"std\x01\",\"b64\":\"Zg==\"}", std::nullopt},
      {"bad base64", R"({"stream":"stdout","b64":"Zg="})", std::nullopt},
      {"not an object", R"(["stdout","Zg=="])", std::nullopt},
      {"truncated", R"({"stream":"stdout","b64":"Zg==)", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeStreamOut(c.payload);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Stream, c.want->Stream);
      EXPECT_EQ(got->Bytes, c.want->Bytes);
    }
  }
}

TEST(Records, DecodingErrorsKeepTheDecoderMessage) {
  ExecResult r;
  EXPECT_EQ(Unmarshal(R"({"exit_code":2.0})", &r).error().message(),
            "cannot decode number 2.0 into integer field \"exit_code\"");
  ExecCommand c;
  EXPECT_EQ(Unmarshal(R"({"timeout":"30"})", &c).error().message(),
            "cannot decode string into integer field \"timeout\"");
  HelloResponse h;
  EXPECT_EQ(Unmarshal("{\"ok\":tru}", &h).error().message(),
            "invalid character '}' in literal true (expecting 'e')");
  EXPECT_TRUE(util::IsKind(Unmarshal("{", &h).error(), &json::kSyntaxError));
}

}  // namespace
}  // namespace vesk::protocol
