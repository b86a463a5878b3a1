#include "console/stream.h"

#include <gtest/gtest.h>

#include "fixture/capture.h"
#include "fixture/control_plane.h"
#include "fixture/temp_dir.h"
#include "platform/signals.h"
#include "util/codec.h"

namespace vesk::console {
namespace {

using testing::CaptureFd;
using testing::ControlPlane;
using testing::ScopedEnv;
using testing::TempDir;

std::string out(const std::string& stream, const std::string& bytes) {
  return R"({"type":"stream_out","payload":{"stream":")" + stream + R"(","b64":")" +
         util::Base64Encode(bytes) + "\"}}";
}

struct Outcome {
  std::optional<std::int64_t> status;
  std::string out, err;
};

class LiveStream : public ::testing::TestWithParam<bool> {
 protected:
  // The control plane reads the start frame, then sends `frames` and closes.
  void script(std::vector<std::string> frames) {
    cp_.OnStream([this, frames](const net::ServerRequest&, net::WebSocket& ws) {
      auto start = ws.Read();
      {
        std::lock_guard lock(mu_);
        start_ = start ? start->data : "read failed";
      }
      for (const auto& f : frames) {
        if (!ws.WriteText(f)) return;
      }
    });
  }
  Outcome run(const std::string& machine = "acme-web1") {
    ClientOptions o;
    o.transport.proxy = net::ProxyConfig{};
    o.transport.extra_ca_pem = cp_.CaPem();
    Client client(Config{cp_.Url() + "/", "k-1"}, o);
    CaptureFd stdout_(1), stderr_(2);
    auto status = StreamConsole(client, machine, "make test");
    Outcome r{status, stdout_.Take(), stderr_.Take()};
    EXPECT_FALSE(platform::StreamActive().load());
    return r;
  }
  std::string start() {
    std::lock_guard lock(mu_);
    return start_;
  }

  TempDir state_;
  ScopedEnv env_{"VESK_STATE_DIR", state_.path()};
  ControlPlane cp_{GetParam()};
  std::mutex mu_;
  std::string start_;
};

TEST_P(LiveStream, RelaysOutputUntilTheEnd) {
  script(
      {out("stdout", "one\n"), out("stderr", "warn\n"), "not json", out("stdout", "\x1b[1m"),
       R"({"type":"stream_out","payload":{"stream":"stdout","b64":"%%%"}})",
       R"({"type":"whatever","payload":{}})", out("other", "two\n"),
       R"({"type":"approval_needed","payload":{"approval_id":42,"command":"make test","reason":"r","timeout":60}})",
       R"({"type":"approval_needed","payload":{"approval_id":"x"}})",
       R"({"type":"stream_end","payload":{"exit_code":3}})", out("stdout", "after the end\n")});
  Outcome r = run("a b");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(3, *r.status);
  // Redirected output keeps its escape bytes.
  EXPECT_EQ("one\n\x1b[1mtwo\n", r.out);
  EXPECT_EQ(
      "warn\nvesk: a pending approval was recorded (id 42) \xE2\x80\x94 an operator can "
      "approve this exact command from the web UI's approvals panel\n",
      r.err);
  EXPECT_EQ(
      "{\"type\":\"exec_stream\",\"req_id\":\"console\",\"payload\":{\"command\":\"make "
      "test\"}}\n",
      start());
  auto reqs = cp_.Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("/v1/console/stream?machine=a+b", reqs[0].target);
  EXPECT_EQ("Bearer k-1", reqs[0].authorization);
}

TEST_P(LiveStream, AbnormalEnds) {
  const std::string still = " \xE2\x80\x94 the command may still be running on acme-web1\n";
  const struct {
    const char* name;
    std::vector<std::string> frames;
    std::int64_t status;
    std::string err;
  } kCases[] = {
      {"killed",
       {R"({"type":"stream_end","payload":{"exit_code":130,"error":"killed"}})"},
       130,
       "vesk: killed\n"},
      {"error with status 0",
       {R"({"type":"stream_end","payload":{"exit_code":0,"error":"odd"}})"},
       0,
       "vesk: odd\n"},
      {"unreadable end",
       {R"({"type":"stream_end","payload":{"exit_code":"3"}})"},
       4,
       "vesk: the stream ended with an unreadable exit record" + still},
      {"end without payload",
       {R"({"type":"stream_end"})"},
       4,
       "vesk: the stream ended with an unreadable exit record" + still},
      {"closed without an end",
       {out("stdout", "partial")},
       4,
       "vesk: the stream ended without an exit status" + still},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script(c.frames);
    Outcome r = run();
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(c.status, *r.status);
    EXPECT_EQ(c.err, r.err);
  }
}

TEST_P(LiveStream, NotStartedWhenTheDialFails) {
  cp_.RefuseStream(net::ServerResponse{403, {}, "{\"error\":\"console scope needed\"}"});
  Outcome refused = run();
  EXPECT_FALSE(refused.status.has_value());
  EXPECT_EQ("vesk: stream dial: 403 Forbidden\n", refused.err);

  const std::string url = cp_.Url();
  cp_.Stop();
  Outcome unreachable = run();
  EXPECT_FALSE(unreachable.status.has_value());
  EXPECT_EQ(0u, unreachable.err.find("vesk: stream dial: ")) << unreachable.err;
  EXPECT_GT(unreachable.err.size(), std::string("vesk: stream dial: \n").size());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LiveStream, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vesk::console
