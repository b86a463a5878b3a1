#include "protocol/wsconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "protocol/records.h"
#include "support/test_pki.h"

namespace vesk::protocol {
namespace {

using namespace std::chrono_literals;

// A loopback server (plain or TLS) whose one WebSocket peer the test drives
// directly, and a WSConn dialled to it.
class Loopback {
 public:
  explicit Loopback(bool tls) {
    net::ServerOptions opts;
    net::DialOptions dial;
    if (tls) {
      auto pki = testsupport::MakeTestPki();
      opts.tls = {pki.cert_pem, pki.key_pem};
      dial.transport.extra_ca_pem = pki.ca_pem;
    }
    server_ = std::make_unique<net::Server>(opts);
    server_->HandleWebSocket("/ws", {nullptr, [this](const net::ServerRequest&, net::WebSocket& ws) {
                                       std::unique_lock<std::mutex> lock(m_);
                                       peer_ = &ws;
                                       cv_.notify_all();
                                       cv_.wait(lock, [this] { return release_; });
                                       peer_ = nullptr;
                                     }});
    auto st = server_->Start();
    EXPECT_TRUE(st.ok()) << st.error().message();
    auto ws = net::Dial(server_->BaseUrl(true) + "/ws", dial);
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    if (ws.ok()) conn = std::make_unique<WSConn>(std::move(*ws));
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return peer_ != nullptr; });
  }
  ~Loopback() {
    {
      std::lock_guard<std::mutex> lock(m_);
      release_ = true;
    }
    cv_.notify_all();
    if (conn) conn->Close();
    server_->Stop();
  }

  net::WebSocket& peer() { return *peer_; }
  std::string PeerRead() {
    peer_->SetReadDeadline(net::Clock::now() + 10s);
    auto m = peer_->Read();
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? m->data : std::string();
  }

  std::unique_ptr<WSConn> conn;

 private:
  std::unique_ptr<net::Server> server_;
  std::mutex m_;
  std::condition_variable cv_;
  net::WebSocket* peer_ = nullptr;
  bool release_ = false;
};

class WSConnTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WSConnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(WSConnTest, WritesOneEnvelopePerMessageEndingInLineFeed) {
  Loopback lb(GetParam());
  ASSERT_TRUE(lb.conn->WriteEnvelope("exec_result", "r1", R"({"exit_code":0})").ok());
  ASSERT_TRUE(lb.conn->WriteEnvelope("retire", "", "").ok());
  // A payload that is not JSON is refused and nothing is sent for it.
  EXPECT_FALSE(lb.conn->WriteEnvelope("exec_result", "r2", "{oops").ok());
  ASSERT_TRUE(lb.conn->WriteEnvelope("policy_ack", "", R"({"version":"v"})").ok());
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"exec_result\",\"req_id\":\"r1\",\"payload\":{\"exit_code\":0}}\n");
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"retire\"}\n");
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"policy_ack\",\"payload\":{\"version\":\"v\"}}\n");
}

TEST_P(WSConnTest, ReadsFirstValueAndReportsBadMessagesAsErrors) {
  Loopback lb(GetParam());
  ASSERT_TRUE(lb.peer().WriteText("{\"type\":\"exec\",\"req_id\":\"9\",\"payload\": {\"command\":\"dir\"}}\ntrailing").ok());
  ASSERT_TRUE(lb.peer().WriteText("null").ok());
  ASSERT_TRUE(lb.peer().WriteBinary(R"({"type":"pong"})").ok());
  ASSERT_TRUE(lb.peer().WriteText("").ok());
  ASSERT_TRUE(lb.peer().WriteText("not json").ok());
  ASSERT_TRUE(lb.peer().WriteText("[1,2]").ok());
  ASSERT_TRUE(lb.peer().WriteText(R"({"type":"after"})").ok());

  auto e = lb.conn->ReadEnvelope();
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Type, "exec");
  EXPECT_EQ(e->ReqID, "9");
  EXPECT_EQ(e->Payload, R"({"command":"dir"})");
  e = lb.conn->ReadEnvelope();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Type, "");
  e = lb.conn->ReadEnvelope();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Type, "pong");
  e = lb.conn->ReadEnvelope();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "unexpected end of JSON input");
  e = lb.conn->ReadEnvelope();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "invalid character 'o' in literal null (expecting 'u')");
  e = lb.conn->ReadEnvelope();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "cannot decode array into object");
  // A bad message does not end the connection.
  e = lb.conn->ReadEnvelope();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Type, "after");
}

TEST_P(WSConnTest, ReadLimitAllowsExactlyTheLimit) {
  Loopback lb(GetParam());
  lb.conn->SetReadLimit(kAgentReadLimit);
  auto frame = [](std::size_t size) {
    std::string head = R"({"type":"big","payload":")";
    std::string msg = head + std::string(size - head.size() - 2, 'a') + "\"}";
    return msg;
  };
  std::thread writer([&] {
    EXPECT_TRUE(lb.peer().WriteText(frame(kAgentReadLimit)).ok());
    lb.peer().WriteText(frame(kAgentReadLimit + 1)).ok();  // may fail once the peer is gone
  });
  auto e = lb.conn->ReadEnvelope();
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Type, "big");
  EXPECT_EQ(e->Payload.size(), kAgentReadLimit - std::string(R"({"type":"big","payload":)").size() - 1);
  e = lb.conn->ReadEnvelope();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(util::Is(e.error(), net::ErrReadLimit)) << e.error().message();
  writer.join();
  // The connection is over for both sides.
  EXPECT_FALSE(lb.conn->ReadEnvelope().ok());
  EXPECT_FALSE(lb.conn->WriteEnvelope("x", "", "").ok());
  lb.peer().SetReadDeadline(net::Clock::now() + 10s);
  EXPECT_FALSE(lb.peer().Read().ok());
}

TEST_P(WSConnTest, ConcurrentWritersNeverInterleave) {
  Loopback lb(GetParam());
  constexpr int kPerWriter = 50;
  auto payload = [](int w, int i) {
    return "{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
           std::string(40000, static_cast<char>('a' + w)) + "\"}";
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(lb.conn->WriteEnvelope("stream_out", std::to_string(w), payload(w, i)).ok());
      }
    });
  }
  std::set<std::string> seen;
  std::vector<int> next(2, 0);
  for (int k = 0; k < 2 * kPerWriter; ++k) {
    std::string msg = lb.PeerRead();
    Envelope e;
    ASSERT_TRUE(Unmarshal(msg, &e).ok());
    int w = std::stoi(e.ReqID);
    ASSERT_EQ(msg, *EncodeFrame("stream_out", e.ReqID, payload(w, next[w])));
    ++next[w];
  }
  for (auto& t : writers) t.join();
}

TEST_P(WSConnTest, PingWaitsForTheWriteLockAndGoesOutAsAControlFrame) {
  Loopback lb(GetParam());
  std::atomic<int> pongs{0};
  lb.conn->Conn().SetPongHandler([&](std::string_view payload) {
    if (payload.empty()) ++pongs;
  });
  // A message big enough to fill the socket buffers while the peer does not
  // read, so the writer holds the lock.
  std::string big = "\"" + std::string(16u << 20, 'x') + "\"";
  std::atomic<bool> wrote{false}, pinged{false};
  std::thread writer([&] {
    EXPECT_TRUE(lb.conn->WriteEnvelope("stream_out", "s", big).ok());
    wrote = true;
  });
  std::this_thread::sleep_for(400ms);  // encoded and blocked in the write by then
  // Whether the ping waited is seen while the write is blocked (below); the
  // writer's flag cannot tell afterwards, since it is set only after the
  // write lock is released, and a quick ping may finish first.
  std::thread pinger([&] {
    EXPECT_TRUE(lb.conn->Ping().ok());
    pinged = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(wrote.load());
  EXPECT_FALSE(pinged.load());
  EXPECT_EQ(lb.PeerRead(), *EncodeFrame("stream_out", "s", big));
  writer.join();
  pinger.join();
  // The peer answers the ping while reading the next message; its pong then
  // precedes the reply that the client reads.
  ASSERT_TRUE(lb.conn->WriteEnvelope("after", "", "").ok());
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"after\"}\n");
  ASSERT_TRUE(lb.peer().WriteText(R"({"type":"reply"})").ok());
  auto e = lb.conn->ReadEnvelope();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Type, "reply");
  EXPECT_EQ(pongs.load(), 1);
}

TEST_P(WSConnTest, CloseFromAnotherTaskEndsABlockedRead) {
  Loopback lb(GetParam());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    lb.conn->Close();
  });
  auto e = lb.conn->ReadEnvelope();
  closer.join();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(util::Is(e.error(), net::ErrClosed)) << e.error().message();
  EXPECT_FALSE(lb.conn->WriteEnvelope("x", "", "").ok());
  EXPECT_FALSE(lb.conn->Ping().ok());
}

TEST_P(WSConnTest, ReadDeadlineFailsTheRead) {
  Loopback lb(GetParam());
  lb.conn->SetReadDeadline(net::Clock::now() + 50ms);
  auto e = lb.conn->ReadEnvelope();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(util::Is(e.error(), net::ErrTimeout)) << e.error().message();
}

}  // namespace
}  // namespace vesk::protocol
