#include "agent/connection.h"

#include <gtest/gtest.h>

#include "agent/control_plane.h"
#include "net/transport.h"
#include "protocol/records.h"

namespace vesk::agent {
namespace {

using namespace std::chrono_literals;
using testing::ControlPlane;
using testing::LogCapture;
using testing::LoopUnderTest;
using testing::Peer;

TEST(AgentEndpoint, BuildsTheAddressFromTheServer) {
  const struct {
    std::string server, name, want;
  } kCases[] = {
      {"http://10.0.0.1:8080", "acme-web", "ws://10.0.0.1:8080/v1/agent/ws?name=acme-web"},
      {"https://cp.example.com", "acme-web", "wss://cp.example.com/v1/agent/ws?name=acme-web"},
      {"cp.example.com", "acme-web", "wss://cp.example.com/v1/agent/ws?name=acme-web"},
      {"cp.io", "a", "wss://cp.io/v1/agent/ws?name=a"},
      {"https://", "a", "wss://https:///v1/agent/ws?name=a"},
      {"https://cp.example.com/", "a", "wss://cp.example.com//v1/agent/ws?name=a"},
      {"http://h", "acme-web 1/é", "ws://h/v1/agent/ws?name=acme-web+1%2F%C3%A9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(c.want, AgentEndpoint(c.server, c.name));
  }
}

// Each case plays one answer on every connection; the loop must log the
// drop with the case's text and dial again.
TEST(ConnectionLoop, HelloFailuresAreLoggedAndRetried) {
  const struct {
    const char* name;
    std::function<void(Peer&, const crypto::SecretBytes&)> play;
    bool pin = true;
    std::string serverKey;  // overrides the pinned key when set
    std::string want;
  } kCases[] = {
      {"first frame not hello",
       [](Peer& p, auto&) {
         p.Send("exec", "1", "{}");
         (void)p.Read();
       },
       true, "", "expected hello, got exec/<nil>"},
      {"empty challenge",
       [](Peer& p, auto&) {
         p.Send("hello", "");
         (void)p.Read();
       },
       true, "", "server sent empty hello challenge"},
      {"answer without payload",
       [](Peer& p, auto&) {
         p.Send("hello", "c");
         (void)p.Read();
         p.Send("whatever", "");
         (void)p.Read();
       },
       true, "", "server rejected hello: rejected"},
      {"refused with a reason",
       [](Peer& p, auto&) {
         p.Send("hello", "c");
         (void)p.Read();
         p.Send("hello", "", R"({"ok":false,"error":"deleted"})");
         (void)p.Read();
       },
       true, "", "server rejected hello: deleted"},
      {"pinned key but no server_auth",
       [](Peer& p, auto&) {
         p.Send("hello", "c");
         (void)p.Read();
         p.Send("pong", "", R"({"ok":true})");
         (void)p.Read();
       },
       true, "",
       "control plane identity verification FAILED (missing or bad server signature) "
       "\xE2\x80\x94 refusing connection"},
      {"signature by another key",
       [](Peer& p, auto&) {
         auto other = crypto::Ed25519GenerateKey();
         p.Hello(&*other);
         (void)p.Read();
       },
       true, "", "control plane identity verification FAILED"},
      {"corrupt pinned key",
       [](Peer& p, const crypto::SecretBytes& k) {
         p.Hello(&k);
         (void)p.Read();
       },
       true, "abcd",
       "corrupt server_key in config \xE2\x80\x94 refusing to connect without a valid pin; "
       "re-enroll"},
      {"challenge never sent", [](Peer& p, auto&) { (void)p.Read(); }, true, "",
       "expected hello, got /i/o timeout"},
      {"no answer to the hello",
       [](Peer& p, auto&) {
         p.Send("hello", "c");
         (void)p.Read();
         (void)p.Read();
       },
       true, "", "i/o timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlPlane cp;
    const crypto::SecretBytes& key = cp.ServerKey();
    cp.Script([&](Peer& p) { c.play(p, key); });
    LogCapture log;
    Timings t = LoopUnderTest::FastTimings();
    t.hello_read = 300ms;
    LoopUnderTest loop(cp, t, c.pin);
    if (!c.serverKey.empty()) loop.Keys().config.ServerKey = c.serverKey;
    loop.Start();
    // Twice: the loop went on after the first failure.
    EXPECT_TRUE(log.WaitForCount("agent: disconnected: \"" + c.want, 2));
    loop.Stop();
  }
}

TEST(ConnectionLoop, RefusedUpgradeNamesTheAddressAndStatus) {
  ControlPlane cp;
  cp.RefuseUpgrades();
  LogCapture log;
  LoopUnderTest loop(cp);
  loop.Start();
  const std::string want =
      "agent: disconnected: \"dial ws://127.0.0.1:" + cp.Url().substr(cp.Url().rfind(':') + 1) +
      "/v1/agent/ws?name=acme-web+1: 403 Forbidden\" \xE2\x80\x94 "
      "reconnecting in 20ms";
  EXPECT_TRUE(log.WaitFor(want)) << ::testing::PrintToString(log.Lines());
}

TEST(ConnectionLoop, VerifiesTheControlPlaneWithOrWithoutPrefix) {
  for (std::string prefix : {"v1 ", ""}) {
    SCOPED_TRACE(prefix);
    ControlPlane cp;
    LogCapture log;
    LoopUnderTest loop(cp);
    loop.Start();
    Peer* p = cp.NextPeer();
    ASSERT_NE(nullptr, p);
    auto hello = p->Hello(&cp.ServerKey(), prefix);
    EXPECT_EQ("name=acme-web+1", p->Query());
    EXPECT_EQ("acme-web 1", hello.Name);
    EXPECT_EQ("v0.6.2", hello.AgentVer);
    EXPECT_EQ("linux", hello.OS);
    EXPECT_EQ(loop.Keys().identity.PubHex, hello.PubKey);
    EXPECT_TRUE(log.WaitFor("agent: connected to " + cp.Url() +
                            " as \"acme-web 1\" (control plane identity verified)"));
    loop.Stop();
    EXPECT_EQ("retire", p->Expect("retire").Type);
    cp.Release(p);
  }
}

TEST(ConnectionLoop, UnpinnedControlPlaneIsAcceptedWithAWarning) {
  ControlPlane cp;
  LogCapture log;
  LoopUnderTest loop(cp, LoopUnderTest::FastTimings(), /*pinKey=*/false);
  loop.Start();
  Peer* p = cp.NextPeer();
  ASSERT_NE(nullptr, p);
  p->Send("hello", "c");
  ASSERT_TRUE(p->Read().ok());
  p->Send("x", "", R"({"ok":true})");
  EXPECT_TRUE(log.WaitFor(
      "agent: WARNING: no server key pinned \xE2\x80\x94 skipping control-plane identity "
      "verification (re-enroll to pin it)"));
  // Serving: a policy frame is acknowledged.
  p->Send("policy", "", R"({"rules":"","version":""})");
  auto ack = p->Expect("policy_ack");
  EXPECT_EQ(16u, ack.ReqID.size());
  EXPECT_EQ(R"({"version":")" + ack.ReqID + R"("})", ack.Payload);
  loop.Stop();
  cp.Release(p);
}

TEST(ConnectionLoop, DispatchesInlineFrames) {
  ControlPlane cp;
  LogCapture log;
  LoopUnderTest loop(cp);
  loop.Start();
  Peer* p = cp.NextPeer();
  ASSERT_NE(nullptr, p);
  p->Hello(&cp.ServerKey());
  p->Send("pong", "");
  p->Send("ping", "");
  p->Send("update", "", R"({"sha256":"","version":"v9","sig":""})");
  p->Send("policy", "", R"({"rules":"deny:rm","version":"bogus"})");
  p->Send("stream_kill", "nobody");
  p->Send("stream_stdin", "nobody", R"({"b64":"eA=="})");
  p->Send("exec", "e1", R"({"argv":["echo","still serving"]})");
  auto r = p->Expect("exec_result", "e1");
  EXPECT_NE(std::string::npos, r.Payload.find("still serving"));
  auto ack = p->Expect("policy_ack");
  EXPECT_EQ(R"({"version":"","error":"policy version does not match its rules"})", ack.Payload);
  EXPECT_TRUE(log.WaitFor("agent: ignoring frame \"ping\""));
  EXPECT_TRUE(log.WaitFor(
      "agent: update failed: update signature verification failed \xE2\x80\x94 refusing"));
  EXPECT_TRUE(log.WaitFor("agent: installing fleet policy failed: policy version \"bogus\""));
  EXPECT_EQ(0u, log.Count("\"pong\""));
  EXPECT_EQ(0u, log.Count("disconnected"));
  loop.Stop();
  cp.Release(p);
}

TEST(ConnectionLoop, UpdateHandlerShutdownEndsTheLoop) {
  ControlPlane cp;
  LoopUnderTest loop(cp);
  std::string seen;
  loop.Options().update = [&](const Config& cfg, const protocol::Envelope& frame) {
    seen = cfg.Name + ":" + frame.Payload;
    return util::Status(ErrShutdown);
  };
  loop.Start();
  Peer* p = cp.NextPeer();
  ASSERT_NE(nullptr, p);
  p->Hello(&cp.ServerKey());
  p->Send("update", "", R"({"version":"v9"})");
  EXPECT_TRUE(loop.WaitEnded());
  EXPECT_EQ(R"(acme-web 1:{"version":"v9"})", seen);
  cp.Release(p);
}

TEST(ConnectionLoop, RevokedOrDeletedStopsForGood) {
  const struct {
    const char* name;
    std::function<void(Peer&, const crypto::SecretBytes&)> play;
    std::string want;
  } kCases[] = {
      {"revoked frame while serving",
       [](Peer& p, const crypto::SecretBytes& k) {
         p.Hello(&k);
         p.Send("revoked", "");
       },
       "agent: machine \"acme-web 1\" was revoked by the operator \xE2\x80\x94 retiring (state "
       "files kept for forensics)"},
      {"hello answer revoked",
       [](Peer& p, auto&) {
         p.Send("hello", "c");
         (void)p.Read();
         p.Send("hello", "", R"({"ok":false,"error":"revoked"})");
       },
       "was revoked by the operator"},
      {"deleted instead of a challenge", [](Peer& p, auto&) { p.Send("deleted", ""); },
       "agent: machine \"acme-web 1\" was deleted by the operator \xE2\x80\x94 retiring (state "
       "files kept; re-enroll to use this host again)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlPlane cp;
    const crypto::SecretBytes& key = cp.ServerKey();
    cp.Script([&](Peer& p) {
      c.play(p, key);
      (void)p.Read();
    });
    LogCapture log;
    LoopUnderTest loop(cp);
    loop.Start();
    EXPECT_TRUE(loop.WaitEnded());
    EXPECT_TRUE(log.WaitFor(c.want));
    EXPECT_EQ(1u, cp.Accepts().size());
    EXPECT_EQ(0u, log.Count("disconnected"));
  }
}

TEST(ConnectionLoop, BackoffDoublesToTheCapWithJitterAndResetsAfterALongLife) {
  ControlPlane cp;
  std::atomic<int> n{0};
  const crypto::SecretBytes& key = cp.ServerKey();
  // Connections 1-5 fail at once; the sixth lives past the reset time.
  cp.Script([&](Peer& p) {
    if (++n == 6) {
      p.Hello(&key);
      std::this_thread::sleep_for(700ms);
      p.Close();
      return;
    }
    p.Send("hello", "");
    (void)p.Read();
  });
  LogCapture log;
  Timings t;
  t.backoff_base = 100ms;
  t.backoff_cap = 400ms;
  t.backoff_reset = 500ms;
  LoopUnderTest loop(cp, t);
  loop.Start();
  ASSERT_TRUE(log.WaitForCount("reconnecting in", 6));
  loop.Stop();
  std::vector<std::string> bases;
  for (const auto& l : log.Lines()) {
    auto at = l.find("reconnecting in ");
    if (at != std::string::npos) bases.push_back(l.substr(at + 16));
  }
  ASSERT_GE(bases.size(), 6u);
  EXPECT_EQ((std::vector<std::string>{"100ms", "200ms", "400ms", "400ms", "400ms", "100ms"}),
            std::vector<std::string>(bases.begin(), bases.begin() + 6));
  // Each pause lies within ±25 % of its base; only the lower bound is firm
  // on a loaded machine, the upper one gets slack.
  auto accepts = cp.Accepts();
  ASSERT_GE(accepts.size(), 6u);
  const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 400ms, 400ms};
  for (int i = 0; i < 5; ++i) {
    auto gap = accepts[i + 1] - accepts[i];
    EXPECT_GE(gap, want[i] * 3 / 4) << i;
    EXPECT_LE(gap, want[i] * 5 / 4 + 5s) << i;
  }
}

TEST(ConnectionLoop, PongsKeepTheConnectionButSilenceEndsIt) {
  ControlPlane cp;
  LogCapture log;
  Timings t = LoopUnderTest::FastTimings();
  t.read_deadline = 1s;
  t.ping_every = 200ms;
  LoopUnderTest loop(cp, t);
  loop.Start();
  Peer* p = cp.NextPeer();
  ASSERT_NE(nullptr, p);
  p->Hello(&cp.ServerKey());
  // This side answers the agent's pings while it reads. Had the agent's
  // 1-second deadline fired, this read would see the connection close.
  auto r = p->Read(3s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), net::ErrTimeout)) << r.error().message();
  cp.Release(p);
  // A peer that reads nothing sends no pongs: the deadline ends it.
  Peer* q = cp.NextPeer();
  ASSERT_NE(nullptr, q);
  q->Hello(&cp.ServerKey());
  EXPECT_TRUE(log.WaitFor("agent: disconnected: \"i/o timeout\""));
  loop.Stop();
  cp.Release(q);
}

}  // namespace
}  // namespace vesk::agent
