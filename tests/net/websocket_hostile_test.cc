// Peers that break the rules, written from RFC 6455 over loopback: every
// read, write and dial must end within its bound, whatever the peer does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "net/websocket.h"
#include "support/raw_ws.h"
#include "support/test_pki.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;
using testsupport::RawWsServer;
using testsupport::WsFrame;

// Far beyond the closing bound (a few seconds), so that a loaded machine
// does not fail the test, and far short of "never".
constexpr auto kMustEnd = 40s;

DialOptions dialOptions(const testsupport::TestPki* pki) {
  DialOptions o;
  o.transport.proxy = ProxyConfig{};
  if (pki != nullptr) o.transport.extra_ca_pem = pki->ca_pem;
  return o;
}

struct Misbehaviour {
  const char* name;
  std::string bytes;  // what the peer sends, then it neither closes nor reads
};

// Frames a server must not send, or a close it never follows up.
std::vector<Misbehaviour> serverMisbehaviours() {
  return {
      {"close without TCP end", WsFrame(0x88, "\x03\xE8", false)},
      {"RSV bit set", WsFrame(0xC1, "a", false)},
      {"masked server frame", WsFrame(0x81, "a", true)},
      {"ping over 125 bytes", WsFrame(0x89, std::string(126, 'p'), false)},
      {"fragmented ping", WsFrame(0x09, "p", false)},
      {"continuation without a start", WsFrame(0x80, "a", false)},
      {"invalid UTF-8 text", WsFrame(0x81, "caf\xE9", false)},
  };
}

class Hostile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) pki_ = std::make_unique<testsupport::TestPki>(testsupport::MakeTestPki());
  }
  std::unique_ptr<testsupport::TestPki> pki_;
};
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Hostile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(Hostile, ClientReadEndsPromptlyWhateverTheServerSends) {
  // All at once, so that the closing bounds run side by side.
  struct Run {
    std::string name;
    std::unique_ptr<RawWsServer> server;
    std::unique_ptr<RawConn> peer;
    std::unique_ptr<WebSocket> ws;
    std::future<util::Result<Message>> read;
  };
  std::vector<Run> runs;
  for (auto& m : serverMisbehaviours()) {
    Run r;
    r.name = m.name;
    r.server = std::make_unique<RawWsServer>(pki_.get());
    auto accepted = std::async(std::launch::async, [&r] { return r.server->Accept(); });
    auto ws = Dial(r.server->Url(), dialOptions(pki_.get()));
    ASSERT_TRUE(ws.ok()) << m.name << ": " << ws.error().message();
    r.ws = std::move(*ws);
    r.peer = accepted.get();
    ASSERT_TRUE(r.peer) << m.name;
    ASSERT_TRUE(r.peer->Send(m.bytes)) << m.name;
    // No read deadline: only the closing bound can end the read.
    r.read = std::async(std::launch::async, [ws = r.ws.get()] { return ws->Read(); });
    runs.push_back(std::move(r));
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(std::future_status::ready, r.read.wait_for(kMustEnd));
    auto m = r.read.get();
    EXPECT_FALSE(m.ok());
    // The connection is over: a write fails too, at once.
    EXPECT_FALSE(r.ws->WriteText("after").ok());
  }
  // Unblocks any read still waiting, so that a failure above ends the test.
  for (auto& r : runs) {
    if (r.peer) r.peer->Shutdown();
  }
}

TEST_P(Hostile, CloseFromAPeerThatEndsTCPIsReportedWithItsCode) {
  RawWsServer server(pki_.get());
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(); });
  auto ws = Dial(server.Url(), dialOptions(pki_.get()));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(WsFrame(0x88,
                                 "\x03\xE9"
                                 "bye",
                                 false)));
  auto read = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  // The client answers the close; the peer then ends TCP as it should.
  std::string answer = peer->ReceiveAtLeast(2, 30s);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x88);
  peer->Shutdown();
  ASSERT_EQ(std::future_status::ready, read.wait_for(kMustEnd));
  auto m = read.get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ("websocket: close 1001: bye", m.error().message());
}

TEST_P(Hostile, HalfOpenPeerEndsAReadAtItsDeadline) {
  RawWsServer server(pki_.get());
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(); });
  auto ws = Dial(server.Url(), dialOptions(pki_.get()));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto peer = accepted.get();  // says nothing more, and never ends TCP
  ASSERT_TRUE(peer);
  (*ws)->SetReadDeadline(Clock::now() + 300ms);
  auto read = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  ASSERT_EQ(std::future_status::ready, read.wait_for(kMustEnd));
  auto m = read.get();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(util::Is(m.error(), ErrTimeout)) << m.error().message();
}

TEST_P(Hostile, PeerThatNeverReadsEndsAWriteAtItsDeadline) {
  RawWsServer server(pki_.get());
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(); });
  auto ws = Dial(server.Url(), dialOptions(pki_.get()));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  const std::string big(4u << 20, 'x');
  auto write = std::async(std::launch::async, [&]() -> util::Status {
    // Socket buffers take a few of these; then a write must wait, and end.
    for (int i = 0; i < 64; ++i) {
      (*ws)->SetWriteDeadline(Clock::now() + 500ms);
      if (auto st = (*ws)->WriteText(big); !st) return st;
    }
    return util::Ok();
  });
  ASSERT_EQ(std::future_status::ready, write.wait_for(kMustEnd));
  auto st = write.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), ErrTimeout)) << st.error().message();
}

TEST_P(Hostile, DialEndsWhenTheServerNeverAnswersTheUpgrade) {
  RawWsServer server(pki_.get(), /*answer=*/false);
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(); });
  DialOptions o = dialOptions(pki_.get());
  o.handshake_timeout = 500ms;
  auto dial = std::async(std::launch::async, [&] { return Dial(server.Url(), o); });
  ASSERT_EQ(std::future_status::ready, dial.wait_for(kMustEnd));
  auto ws = dial.get();
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(util::Is(ws.error(), ErrTimeout)) << ws.error().message();
  auto peer = accepted.get();
}

// The server half against clients that break the rules: the connection's
// read ends promptly, so it does not linger, for blocking handlers and for
// asynchronous ones (no idle limit: only the closing bound can end it).
class HostileClient : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(BlockingAndAsync, HostileClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "blocking"; });

TEST_P(HostileClient, ServerReadEndsPromptlyWhateverTheClientSends) {
  const std::vector<Misbehaviour> kCases = {
      {"close without TCP end", WsFrame(0x88, "\x03\xE8", true)},
      {"unmasked client frame", WsFrame(0x81, "a", false)},
      {"RSV bit set", WsFrame(0xC1, "a", true)},
      {"ping over 125 bytes", WsFrame(0x89, std::string(126, 'p'), true)},
      {"fragmented ping", WsFrame(0x09, "p", true)},
      {"continuation without a start", WsFrame(0x80, "a", true)},
      {"invalid UTF-8 text", WsFrame(0x81, "caf\xE9", true)},
  };
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto end = [&] {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  };
  Server server{ServerOptions{}};
  if (GetParam()) {
    AsyncWebSocketHandler h;
    h.open = [&](const ServerRequest&, std::shared_ptr<AsyncWebSocket>) {
      WebSocketEvents events;
      events.message = [](Message) {};
      events.closed = [&](const util::Error&) { end(); };
      return events;
    };
    server.HandleWebSocket("/ws", h);
  } else {
    server.HandleWebSocket("/ws",
                           WebSocketHandler{nullptr, [&](const ServerRequest&, WebSocket& ws) {
                                              while (ws.Read()) {
                                              }
                                              end();
                                            }});
  }
  ASSERT_TRUE(server.Start().ok());
  const std::string base = server.BaseUrl(true);  // ws://127.0.0.1:<port>
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  std::vector<std::unique_ptr<RawConn>> clients;
  for (const auto& c : kCases) {
    std::string answer;
    auto conn = testsupport::RawWsDial("127.0.0.1", port, "/ws", &answer);
    ASSERT_TRUE(conn) << c.name;
    ASSERT_EQ(0u, answer.find("HTTP/1.1 101")) << c.name << ": " << answer;
    ASSERT_TRUE(conn->Send(c.bytes)) << c.name;
    clients.push_back(std::move(conn));
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, kMustEnd, [&] { return ended == static_cast<int>(kCases.size()); }))
        << ended << " of " << kCases.size() << " connections ended";
  }
  for (auto& c : clients) c->Shutdown();
  server.Stop();
}

}  // namespace
}  // namespace vesk::net
