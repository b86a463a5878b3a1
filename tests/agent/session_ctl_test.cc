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
  sessionCtl s;
  auto conn = cp.Dial();
  attach(&s, conn);
  EXPECT_FALSE(stopped(&s));
  shutDown(&s);
  EXPECT_TRUE(stopped(&s));
  EXPECT_TRUE(retiredEnrollment(&s));
  EXPECT_EQ(cp.FramesAfterEnd(), std::vector<std::string>{"{\"type\":\"retire\"}\n"});
  // The connection was closed locally: the loop's read ends.
  EXPECT_FALSE(conn->ReadEnvelope().ok());
  // A second call neither writes nor closes anything, and a connection
  // attached afterwards is left alone.
  auto late = cp.Dial();
  attach(&s, late);
  shutDown(&s);
  EXPECT_TRUE(late->WriteEnvelope("still", "", "").ok());
}

TEST(SessionCtl, ShutDownWithoutConnectionSendsNothing) {
  sessionCtl s;
  shutDown(&s);
  EXPECT_TRUE(stopped(&s));
  EXPECT_FALSE(retiredEnrollment(&s));
}

TEST(SessionCtl, FailedRetireWriteLeavesRetiredFalse) {
  FakeControlPlane cp;
  sessionCtl s;
  auto conn = cp.Dial();
  conn->Close();
  attach(&s, conn);
  shutDown(&s);
  EXPECT_TRUE(stopped(&s));
  EXPECT_FALSE(retiredEnrollment(&s));
}

TEST(SessionCtl, DetachedConnectionIsNotRetired) {
  FakeControlPlane cp;
  sessionCtl s;
  auto conn = cp.Dial();
  attach(&s, conn);
  detach(&s);
  shutDown(&s);
  EXPECT_FALSE(retiredEnrollment(&s));
  EXPECT_TRUE(conn->WriteEnvelope("still", "", "").ok());
}

TEST(SessionCtl, WaitEndsWhenDoneIsRaised) {
  sessionCtl s;
  EXPECT_FALSE(wait(&s, 1ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    shutDown(&s);
  });
  EXPECT_TRUE(wait(&s, 64s));
  stopper.join();
  EXPECT_TRUE(wait(&s, 64s));  // already raised: at once
}

TEST(SessionCtl, AnnounceUntilDone) {
  sessionCtl s;
  std::vector<std::string> writes;
  s.out = [&](std::string_view line) { writes.emplace_back(line); };
  announce(&s, "exec: %q", "dir \"x\"");
  announce(&s, "exec: exit %d", 3);
  shutDown(&s);
  announce(&s, "exec: %q", "after");
  EXPECT_EQ(writes, (std::vector<std::string>{"vesk: exec: \"dir \\\"x\\\"\"\n", "vesk: exec: exit 3\n"}));
}

TEST(SessionCtl, AbsentSessionIsHarmless) {
  sessionCtl* none = nullptr;
  attach(none, nullptr);
  detach(none);
  shutDown(none);
  announce(none, "exec: %q", "x");
  EXPECT_FALSE(stopped(none));
  EXPECT_FALSE(retiredEnrollment(none));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait(none, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace vesk::agent
