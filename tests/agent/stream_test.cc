// Live streams through the loop against a scripted control plane.
#include <gtest/gtest.h>

#include "agent/commands.h"
#include "agent/control_plane.h"
#include "util/codec.h"

namespace vesk::agent {
namespace {

using namespace std::chrono_literals;
using testing::ControlPlane;
using testing::LoopUnderTest;
using testing::Peer;

struct Streamed {
  std::string out, err;
  protocol::StreamEnd end;
  int ends = 0;
};

// Collects a stream's frames up to its stream_end.
Streamed collect(Peer& p, std::string_view id) {
  Streamed s;
  for (;;) {
    auto e = p.Read();
    if (!e) {
      ADD_FAILURE() << "connection ended: " << e.error().message();
      return s;
    }
    if (e->ReqID != id) continue;
    if (e->Type == "stream_out") {
      protocol::StreamOut o;
      EXPECT_TRUE(protocol::Unmarshal(e->Payload, &o).ok());
      auto bytes = util::Base64Decode(o.B64);
      EXPECT_TRUE(bytes.has_value());
      (o.Stream == "stdout" ? s.out : s.err) += bytes.value_or("");
      EXPECT_TRUE(o.Stream == "stdout" || o.Stream == "stderr") << o.Stream;
    } else if (e->Type == "stream_end") {
      EXPECT_TRUE(protocol::Unmarshal(e->Payload, &s.end).ok());
      ++s.ends;
      return s;
    }
  }
}

class StreamTest : public ::testing::Test {
 protected:
  void start(Timings t = LoopUnderTest::FastTimings()) {
    loop_ = std::make_unique<LoopUnderTest>(cp_, t);
    loop_->Start();
    peer_ = cp_.NextPeer();
    ASSERT_NE(nullptr, peer_);
    peer_->Hello(&cp_.ServerKey());
  }
  void TearDown() override {
    if (loop_) loop_->Stop();
    if (peer_ != nullptr) cp_.Release(peer_);
  }
  Peer& peer() { return *peer_; }

  ControlPlane cp_;
  std::unique_ptr<LoopUnderTest> loop_;
  Peer* peer_ = nullptr;
};

TEST_F(StreamTest, RelaysBothStreamsAndTheStatus) {
  start();
  peer().Send("exec_stream", "s1", R"({"command":"printf out; printf err >&2; exit 5"})");
  auto s = collect(peer(), "s1");
  EXPECT_EQ("out", s.out);
  EXPECT_EQ("err", s.err);
  EXPECT_EQ(5, s.end.ExitCode);
  EXPECT_EQ("", s.end.Error);
  // argv wins over command and runs without a shell.
  peer().Send("exec_stream", "s2", R"({"command":"echo no","argv":["printf","%s","$HOME"]})");
  auto a = collect(peer(), "s2");
  EXPECT_EQ("$HOME", a.out);
  EXPECT_EQ(0, a.end.ExitCode);
}

TEST_F(StreamTest, LargeOutputArrivesWholeInChunks) {
  start();
  peer().Send("exec_stream", "big", R"({"argv":["seq","400000"]})");
  auto s = collect(peer(), "big");
  EXPECT_EQ(0, s.end.ExitCode) << s.end.Error;
  std::string want;
  for (int i = 1; i <= 400000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(want.size(), s.out.size());
  EXPECT_TRUE(want == s.out);
}

TEST_F(StreamTest, RefusalsEndWith126) {
  start();
  peer().Send("policy", "", R"({"rules":"deny:rm\n","version":""})");
  peer().Expect("policy_ack");
  const struct {
    const char* name;
    std::string payload, error;
  } kCases[] = {
      {"not JSON", "[1", "bad stream payload"},
      {"wrong type", R"({"argv":"ls"})", "bad stream payload"},
      {"policy", R"({"command":"rm -rf /tmp/x"})", "blocked by the fleet-wide exec policy"},
      {"cannot start", R"({"argv":["no-such-program-vesk"]})",
       "exec: \"no-such-program-vesk\": executable file not found in PATH"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(i++);
    if (c.payload == "[1") {
      peer().SendRaw(R"({"type":"exec_stream","req_id":")" + id + R"(","payload":[1]})");
    } else {
      peer().Send("exec_stream", id, c.payload);
    }
    auto s = collect(peer(), id);
    EXPECT_EQ(126, s.end.ExitCode);
    EXPECT_EQ(0u, s.end.Error.rfind(c.error, 0)) << s.end.Error;
  }
}

TEST_F(StreamTest, KillTwiceEndsOnceWith130) {
  start();
  peer().Send("exec_stream", "k", R"({"command":"echo up; exec sleep 100"})");
  for (;;) {
    auto e = peer().Expect("stream_out", "k");
    if (!e.Type.empty()) break;
  }
  peer().Send("stream_kill", "k");
  peer().Send("stream_kill", "k");
  auto s = collect(peer(), "k");
  EXPECT_EQ(130, s.end.ExitCode);
  EXPECT_EQ("killed", s.end.Error);
  // Exactly one end: the next frame for k never comes; a later stream's
  // frames do.
  peer().Send("exec_stream", "after", R"({"argv":["true"]})");
  auto next = peer().Expect("stream_end");
  EXPECT_EQ("after", next.ReqID);
}

TEST_F(StreamTest, InputIsFedAndClosed) {
  start();
  // Input sent before the stream is registered is ignored; its first output
  // shows that it is.
  peer().Send("exec_stream", "in", R"({"command":"echo ready; cat; echo done"})");
  peer().Expect("stream_out", "in");
  peer().Send("stream_stdin", "in", R"({"b64":"aGk="})");
  peer().Send("stream_stdin", "in", R"({"b64":""})");    // empty: nothing, not EOF
  peer().Send("stream_stdin", "in", R"({"b64":"!!"})");  // bad base64: ignored
  peer().Send("stream_stdin", "in", R"({"eof":true,"b64":"eA=="})");
  peer().Send("stream_stdin", "in", R"({"b64":"bGF0ZQ=="})");  // after EOF: not delivered
  peer().Send("stream_stdin", "unknown", R"({"b64":"eA=="})");
  peer().Send("stream_kill", "unknown");
  auto s = collect(peer(), "in");
  EXPECT_EQ(0, s.end.ExitCode) << s.end.Error;
  EXPECT_EQ(std::string::npos, s.out.find("late"));
  EXPECT_EQ("hidone\n", s.out);
  EXPECT_EQ(std::string::npos, s.out.find('x'));
}

TEST_F(StreamTest, BackgroundChildHoldingThePipeGetsTheNote) {
  Timings t = LoopUnderTest::FastTimings();
  t.stream_reader_wait = 200ms;
  start(t);
  peer().Send("exec_stream", "bg", R"({"command":"sleep 5 & echo parent"})");
  auto s = collect(peer(), "bg");
  EXPECT_EQ(0, s.end.ExitCode);
  EXPECT_EQ("output may be incomplete: a process still holds the output pipe", s.end.Error);
  EXPECT_EQ("parent\n", s.out);
}

TEST_F(StreamTest, TimeLimitEndsWithMinusOne) {
  Timings t = LoopUnderTest::FastTimings();
  t.stream_limit = 300ms;
  start(t);
  peer().Send("exec_stream", "slow", R"({"command":"exec sleep 100"})");
  auto s = collect(peer(), "slow");
  EXPECT_EQ(-1, s.end.ExitCode);
  EXPECT_EQ("timed out", s.end.Error);
}

TEST_F(StreamTest, StreamsAndCommandsShareTheEightSlots) {
  Timings t = LoopUnderTest::FastTimings();
  t.slot_wait = 300ms;
  start(t);
  for (int i = 0; i < 8; ++i) {
    peer().Send("exec_stream", "hold" + std::to_string(i), R"({"command":"exec sleep 100"})");
  }
  std::this_thread::sleep_for(200ms);
  peer().Send("exec_stream", "ninth", R"({"argv":["true"]})");
  auto s = collect(peer(), "ninth");
  EXPECT_EQ(126, s.end.ExitCode);
  EXPECT_EQ("too many concurrent commands on this machine", s.end.Error);
  peer().Send("exec", "one-shot", R"({"argv":["true"]})");
  auto r = peer().Expect("exec_result", "one-shot");
  EXPECT_NE(std::string::npos, r.Payload.find("too many concurrent commands")) << r.Payload;
  for (int i = 0; i < 8; ++i) peer().Send("stream_kill", "hold" + std::to_string(i));
  for (int i = 0; i < 8; ++i) {
    auto e = peer().Expect("stream_end", "hold" + std::to_string(i));
    EXPECT_EQ(R"({"exit_code":130,"error":"killed"})", e.Payload);
  }
}

TEST(StreamTable, SpansConnections) {
  // A stream started on one connection is fed by frames on the next.
  ControlPlane cp;
  LoopUnderTest loop(cp);
  loop.Start();
  Peer* first = cp.NextPeer();
  ASSERT_NE(nullptr, first);
  first->Hello(&cp.ServerKey());
  const std::string file = ::testing::TempDir() + "/vesk-span-" + std::to_string(::getpid());
  std::remove(file.c_str());
  first->Send("exec_stream", "long", R"({"command":"echo up; head -c 3 > )" + file + R"("})");
  first->Expect("stream_out", "long");
  first->Close();
  Peer* second = cp.NextPeer();
  ASSERT_NE(nullptr, second);
  second->Hello(&cp.ServerKey());
  second->Send("stream_stdin", "long", R"({"b64":"YWJj"})");
  std::string got;
  for (int i = 0; i < 600 && got != "abc"; ++i) {
    std::this_thread::sleep_for(50ms);
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) continue;
    char buf[8] = {};
    got.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_EQ("abc", got);
  std::remove(file.c_str());
  loop.Stop();
  cp.Release(first);
  cp.Release(second);
}

}  // namespace
}  // namespace vesk::agent
