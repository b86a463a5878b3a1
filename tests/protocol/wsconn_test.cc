#include "protocol/wsconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "protocol/records.h"
#include "support/raw_ws.h"
#include "support/test_pki.h"

namespace vesk::protocol {
namespace {

using namespace std::chrono_literals;

// The text of one frame as WriteEnvelope sends it: the JSON and a line feed.
std::string frameOf(std::string type, std::string req_id, std::string payload) {
  auto text = Marshal(Envelope{std::move(type), std::move(req_id), std::move(payload)});
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text + "\n" : "";
}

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
    server_->HandleWebSocket("/ws",
                             {nullptr, [this](const net::ServerRequest&, net::WebSocket& ws) {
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
  EXPECT_EQ(lb.PeerRead(),
            "{\"type\":\"exec_result\",\"req_id\":\"r1\",\"payload\":{\"exit_code\":0}}\n");
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"retire\"}\n");
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"policy_ack\",\"payload\":{\"version\":\"v\"}}\n");
}

TEST_P(WSConnTest, PayloadBytesThatAreNotUTF8ReachTheServerHalfRepaired) {
  Loopback lb(GetParam());
  // A conforming peer (our server half included) refuses a text message
  // that is not UTF-8 with 1007; each invalid byte goes out as U+FFFD.
  ASSERT_TRUE(
      lb.conn->WriteEnvelope("exec_result", "r\xE9", "{\"stdout\":\"caf\xE9\xE2\x82\"}").ok());
  EXPECT_EQ(lb.PeerRead(),
            "{\"type\":\"exec_result\",\"req_id\":\"r\xEF\xBF\xBD\",\"payload\":"
            "{\"stdout\":\"caf\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}}\n");
  ASSERT_TRUE(lb.conn->WriteEnvelope("after", "", "").ok());
  EXPECT_EQ(lb.PeerRead(), "{\"type\":\"after\"}\n");
}

TEST_P(WSConnTest, ReadsFirstValueAndReportsBadMessagesAsErrors) {
  Loopback lb(GetParam());
  ASSERT_TRUE(
      lb.peer()
          .WriteText(
              "{\"type\":\"exec\",\"req_id\":\"9\",\"payload\": {\"command\":\"dir\"}}\ntrailing")
          .ok());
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
  EXPECT_EQ(e->Payload.size(),
            kAgentReadLimit - std::string(R"({"type":"big","payload":)").size() - 1);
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
    ASSERT_EQ(msg, frameOf("stream_out", e.ReqID, payload(w, next[w])));
    ++next[w];
  }
  for (auto& t : writers) t.join();
}

TEST_P(WSConnTest, PingWaitsForTheWriteLockAndGoesOutAsAControlFrame) {
  // A hand-written peer, so that the test sees the bytes as they arrive.
  std::unique_ptr<testsupport::TestPki> pki;
  net::DialOptions dial;
  dial.transport.proxy = net::ProxyConfig{};
  if (GetParam()) {
    pki = std::make_unique<testsupport::TestPki>(testsupport::MakeTestPki());
    dial.transport.extra_ca_pem = pki->ca_pem;
  }
  testsupport::RawWsServer server(pki.get());
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(); });
  auto ws = net::Dial(server.Url(), dial);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  WSConn conn(std::move(*ws));
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  std::atomic<int> pongs{0};
  conn.Conn().SetPongHandler([&](std::string_view payload) {
    if (payload.empty()) ++pongs;
  });

  // A message big enough to fill the socket buffers while the peer does not
  // read, so the writer holds the lock until the peer reads.
  std::string big = "\"" + std::string(16u << 20, 'x') + "\"";
  std::atomic<bool> wrote{false}, pinged{false};
  std::thread writer([&] {
    EXPECT_TRUE(conn.WriteEnvelope("stream_out", "s", big).ok());
    wrote = true;
  });
  // The first bytes of the message have arrived: the writer holds the lock.
  std::string got = peer->ReceiveAtLeast(1, 30s);
  ASSERT_FALSE(got.empty());
  std::promise<void> pinging;
  std::thread pinger([&] {
    pinging.set_value();
    EXPECT_TRUE(conn.Ping().ok());
    pinged = true;
  });
  pinging.get_future().wait();
  EXPECT_FALSE(wrote.load());
  EXPECT_FALSE(pinged.load());
  // Read everything: the whole message first, then the ping after it.
  const std::string frame = frameOf("stream_out", "s", big);
  std::vector<std::pair<unsigned char, std::string>> frames;
  while (frames.size() < 2) {
    std::string more = peer->Receive(30s);
    ASSERT_FALSE(more.empty()) << "frames so far: " << frames.size();
    got += more;
    frames = testsupport::WsFrames(got);
  }
  writer.join();
  pinger.join();
  EXPECT_EQ(frames[0].first, 0x81);  // one whole text frame
  EXPECT_TRUE(frames[0].second == frame);
  EXPECT_EQ(frames[1].first, 0x89);  // then the ping, a control frame
  EXPECT_EQ(frames[1].second, "");
  // The pong reaches the handler while the client reads the next message.
  ASSERT_TRUE(peer->Send(testsupport::WsFrame(0x8A, "", false)));
  ASSERT_TRUE(peer->Send(testsupport::WsFrame(0x81, R"({"type":"reply"})", false)));
  auto e = conn.ReadEnvelope();
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Type, "reply");
  EXPECT_EQ(pongs.load(), 1);
}

TEST_P(WSConnTest, CloseFromAnotherTaskEndsABlockedRead) {
  Loopback lb(GetParam());
  ASSERT_TRUE(lb.peer().WriteText(R"({"type":"first"})").ok());
  std::promise<void> reading;
  auto reader = std::async(std::launch::async, [&] {
    EXPECT_TRUE(lb.conn->ReadEnvelope().ok());
    reading.set_value();  // the next read waits: the peer sends nothing more
    return lb.conn->ReadEnvelope();
  });
  reading.get_future().wait();
  lb.conn->Close();
  auto e = reader.get();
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
