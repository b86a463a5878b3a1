#include "agent/session_ctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"

namespace vesk::agent {
namespace {

using namespace std::chrono_literals;

// A loopback control plane that records every message its one agent
// connection sends until the connection ends.
class FakeControlPlane {
 public:
  FakeControlPlane() : server_(net::ServerOptions{}) {
    server_.HandleWebSocket("/ws", {nullptr, [this](const net::ServerRequest&, net::WebSocket& ws) {
                                      for (;;) {
                                        auto m = ws.Read();
                                        std::lock_guard<std::mutex> lock(m_);
                                        if (!m) {
                                          ended_ = true;
                                          cv_.notify_all();
                                          return;
                                        }
                                        frames_.push_back(m->data);
                                      }
                                    }});
    EXPECT_TRUE(server_.Start().ok());
  }

  std::shared_ptr<protocol::WSConn> Dial() {
    auto ws = net::Dial(server_.BaseUrl(true) + "/ws", net::DialOptions{});
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    return std::make_shared<protocol::WSConn>(std::move(*ws));
  }

  // Waits for the connection to end and gives what it received.
  std::vector<std::string> FramesAfterEnd() {
    std::unique_lock<std::mutex> lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [this] { return ended_; }));
    return frames_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;  // guarded by m_
  bool ended_ = false;               // guarded by m_
  // Last, so that it is destroyed first: its handler thread uses the members
  // above until the server has stopped it.
  net::Server server_;
};

TEST(SessionCtl, ShutDownRetiresOnceAndClosesTheConnection) {
  FakeControlPlane cp;
  SessionCtl s;
  auto conn = cp.Dial();
  EXPECT_TRUE(s.Attach(conn));
  s.Established();
  EXPECT_FALSE(s.Stopped());
  s.ShutDown();
  EXPECT_TRUE(s.Stopped());
  EXPECT_TRUE(s.RetiredEnrollment());
  EXPECT_EQ(cp.FramesAfterEnd(), std::vector<std::string>{"{\"type\":\"retire\"}\n"});
  // The connection was closed locally: the loop's read ends.
  EXPECT_FALSE(conn->ReadEnvelope().ok());
  // A second call neither writes nor closes anything.
  s.ShutDown();
  EXPECT_TRUE(s.RetiredEnrollment());
}

TEST(SessionCtl, AttachAfterShutDownClosesAtOnceWithoutRetire) {
  FakeControlPlane cp;
  SessionCtl s;
  s.ShutDown();
  auto late = cp.Dial();
  EXPECT_FALSE(s.Attach(late));
  EXPECT_EQ(cp.FramesAfterEnd(), std::vector<std::string>{});
  EXPECT_FALSE(late->ReadEnvelope().ok());
  EXPECT_FALSE(s.RetiredEnrollment());
}

TEST(SessionCtl, ShutDownBeforeHelloClosesWithoutRetire) {
  FakeControlPlane cp;
  SessionCtl s;
  auto conn = cp.Dial();
  ASSERT_TRUE(s.Attach(conn));
  s.ShutDown();
  EXPECT_EQ(cp.FramesAfterEnd(), std::vector<std::string>{});
  EXPECT_FALSE(conn->ReadEnvelope().ok());
  EXPECT_FALSE(s.RetiredEnrollment());
}

TEST(SessionCtl, ShutDownWithoutConnectionSendsNothing) {
  SessionCtl s;
  s.ShutDown();
  EXPECT_TRUE(s.Stopped());
  EXPECT_FALSE(s.RetiredEnrollment());
}

TEST(SessionCtl, FailedRetireWriteLeavesRetiredFalse) {
  FakeControlPlane cp;
  SessionCtl s;
  auto conn = cp.Dial();
  conn->Close();
  s.Attach(conn);
  s.Established();
  s.ShutDown();
  EXPECT_TRUE(s.Stopped());
  EXPECT_FALSE(s.RetiredEnrollment());
}

TEST(SessionCtl, DetachedConnectionIsNotRetired) {
  FakeControlPlane cp;
  SessionCtl s;
  auto conn = cp.Dial();
  s.Attach(conn);
  s.Established();
  s.Detach();
  s.ShutDown();
  EXPECT_FALSE(s.RetiredEnrollment());
  EXPECT_TRUE(conn->WriteEnvelope("still", "", "").ok());
}

TEST(SessionCtl, WaitEndsWhenDoneIsRaised) {
  SessionCtl s;
  EXPECT_FALSE(s.Wait(1ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    s.ShutDown();
  });
  EXPECT_TRUE(s.Wait(64s));
  stopper.join();
  EXPECT_TRUE(s.Wait(64s));  // already raised: at once
}

TEST(SessionCtl, AnnounceUntilDone) {
  std::vector<std::string> writes;
  SessionCtl s([&](std::string_view line) { writes.emplace_back(line); });
  s.Announce("exec: %q", "dir \"x\"");
  s.Announce("exec: exit %d", 3);
  s.ShutDown();
  s.Announce("exec: %q", "after");
  EXPECT_EQ(writes,
            (std::vector<std::string>{"vesk: exec: \"dir \\\"x\\\"\"\n", "vesk: exec: exit 3\n"}));
}

TEST(SessionCtl, AbsentSessionIsHarmless) {
  FakeControlPlane cp;
  SessionCtl none = SessionCtl::Absent();
  auto conn = cp.Dial();
  EXPECT_TRUE(none.Attach(conn));
  none.Established();
  none.Detach();
  none.ShutDown();
  none.Announce("exec: %q", "x");
  EXPECT_FALSE(none.Stopped());
  EXPECT_FALSE(none.RetiredEnrollment());
  EXPECT_TRUE(conn->WriteEnvelope("still", "", "").ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(none.Wait(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace vesk::agent
