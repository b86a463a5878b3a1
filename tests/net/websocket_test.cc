#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/server.h"
#include "support/test_pki.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;

DialOptions direct() {
  DialOptions o;
  o.transport.proxy = ProxyConfig{};
  return o;
}

// A loopback server whose "/ws" route runs the test's handler.
class WsTest : public ::testing::Test {
 protected:
  void start(std::function<void(const ServerRequest&, WebSocket&)> serve,
             std::function<std::optional<ServerResponse>(const ServerRequest&)> admit = nullptr,
             ServerTls tls = {}) {
    ServerOptions so;
    so.tls = std::move(tls);
    server_ = std::make_unique<Server>(so);
    server_->HandleWebSocket("/ws", {std::move(admit), std::move(serve)});
    ASSERT_TRUE(server_->Start().ok());
  }
  std::unique_ptr<WebSocket> dial(DialOptions o = direct()) {
    auto ws = Dial(server_->BaseUrl(true) + "/ws?name=a", o);
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    return ws.ok() ? std::move(*ws) : nullptr;
  }
  static void echo(const ServerRequest&, WebSocket& ws) {
    for (;;) {
      auto m = ws.Read();
      if (!m) return;
      auto st = m->binary ? ws.WriteBinary(m->data) : ws.WriteText(m->data);
      if (!st) return;
    }
  }

  std::unique_ptr<Server> server_;
};

TEST_F(WsTest, EchoesTextAndBinaryAndPassesHeaders) {
  std::string seenAuth, seenTarget;
  start(echo, [&](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (auto* a = FindHeader(r.headers, "Authorization")) seenAuth = *a;
    seenTarget = r.target;
    return std::nullopt;
  });
  DialOptions o = direct();
  o.headers = {{"Authorization", "Bearer k"}};
  auto ws = dial(o);
  ASSERT_TRUE(ws);
  EXPECT_EQ("Bearer k", seenAuth);
  EXPECT_EQ("/ws?name=a", seenTarget);
  ASSERT_TRUE(ws->WriteText("{\"type\":\"hello\"}\n").ok());
  auto m = ws->Read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ("{\"type\":\"hello\"}\n", m->data);
  EXPECT_FALSE(m->binary);
  ASSERT_TRUE(ws->WriteBinary(std::string("\0\1\2", 3)).ok());
  m = ws->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(std::string("\0\1\2", 3), m->data);
}

TEST_F(WsTest, RefusalCarriesTheStatusLine) {
  start(echo, [](const ServerRequest&) -> std::optional<ServerResponse> {
    return ServerResponse{403, {}, "{\"error\":\"forbidden\"}"};
  });
  Response refusal;
  auto ws = Dial(server_->BaseUrl(true) + "/ws", direct(), &refusal);
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(util::IsKind(ws.error(), &kHandshakeRefused));
  EXPECT_EQ("403 Forbidden", ws.error().message());
  EXPECT_EQ(403, refusal.status);
  EXPECT_EQ("{\"error\":\"forbidden\"}", refusal.body);

  // No upgrade route: the HTTP side answers 404.
  auto none = Dial(server_->BaseUrl(true) + "/nowhere", direct());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("404 Not Found", none.error().message());
}

TEST(WsDial, FailureWithoutAnAnswerIsTheTransportError) {
  Server gone{ServerOptions{}};
  ASSERT_TRUE(gone.Start().ok());
  const std::string url = gone.BaseUrl(true) + "/ws";
  const std::string port = std::to_string(gone.Port());
  gone.Stop();
  auto ws = Dial(url, direct());
  ASSERT_FALSE(ws.ok());
  EXPECT_FALSE(util::IsKind(ws.error(), &kHandshakeRefused));
  EXPECT_EQ("connect 127.0.0.1:" + port + ": Connection refused", ws.error().message());
  EXPECT_FALSE(Dial("http://127.0.0.1:1/", direct()).ok());
}

TEST_F(WsTest, ReadLimitAdmitsExactlyNBytesPlainAndTls) {
  // Over TLS the peer's data keeps arriving after the limit is hit; the
  // limit must still be what the read reports.
  const testsupport::TestPki pki = testsupport::MakeTestPki();
  struct Case {
    const char* name;
    bool tls;
    std::size_t limit;
    std::size_t over;  // the size of the refused message
  };
  const Case cases[] = {
      {"plain, one byte over", false, 8388608, 8388609},
      {"tls, one byte over", true, 8388608, 8388609},
      {"plain, far over", false, 1000, 4u << 20},
      {"tls, far over", true, 1000, 4u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(
        [c](const ServerRequest&, WebSocket& ws) {
          (void)ws.WriteText(std::string(c.limit, 'a'));
          (void)ws.WriteText(std::string(c.over, 'b'));
          (void)ws.Read();
        },
        nullptr, c.tls ? ServerTls{pki.cert_pem, pki.key_pem} : ServerTls{});
    DialOptions o = direct();
    o.transport.extra_ca_pem = pki.ca_pem;
    auto ws = dial(o);
    ASSERT_TRUE(ws);
    ws->SetReadLimit(c.limit);
    auto first = ws->Read();
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(c.limit, first->data.size());
    auto second = ws->Read();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(util::Is(second.error(), ErrReadLimit)) << second.error().message();
    // The connection is over.
    EXPECT_FALSE(ws->Read().ok());
    EXPECT_FALSE(ws->WriteText("x").ok());
    ws.reset();
    server_->Stop();
  }
}

TEST_F(WsTest, NoReadLimitByDefault) {
  constexpr std::size_t kBig = (16u << 20) + 1;  // past the library's own default
  start([](const ServerRequest&, WebSocket& ws) {
    (void)ws.WriteText(std::string(kBig, 'a'));
    (void)ws.Read();
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  auto m = ws->Read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(kBig, m->data.size());
}

TEST_F(WsTest, CloseFromAnotherThreadUnblocksARead) {
  start([](const ServerRequest&, WebSocket& ws) {
    (void)ws.WriteText("first");
    (void)ws.Read();
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  std::promise<void> reading;
  auto reader = std::async(std::launch::async, [&] {
    EXPECT_TRUE(ws->Read().ok());
    reading.set_value();  // the next read waits: the server sends nothing more
    return ws->Read();
  });
  reading.get_future().wait();
  ws->Close();
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), ErrClosed)) << r.error().message();
  EXPECT_TRUE(util::Is(ws->WriteText("x").error(), ErrClosed));
}

TEST_F(WsTest, ReadDeadlineFiresAndEndsTheConnection) {
  start([](const ServerRequest&, WebSocket& ws) { (void)ws.Read(); });
  auto ws = dial();
  ASSERT_TRUE(ws);
  ws->SetReadDeadline(Clock::now() + 100ms);
  auto r = ws->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_FALSE(ws->WriteText("x").ok());
}

TEST_F(WsTest, DeadlineSetDuringABlockedReadApplies) {
  start([](const ServerRequest&, WebSocket& ws) { (void)ws.Read(); });
  auto ws = dial();
  ASSERT_TRUE(ws);
  auto reader = std::async(std::launch::async, [&] { return ws->Read(); });
  std::this_thread::sleep_for(50ms);
  ws->SetReadDeadline(Clock::now() + 50ms);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), ErrTimeout)) << r.error().message();
}

TEST_F(WsTest, PongHandlerSeesPongsAndCanExtendTheDeadline) {
  start(echo);
  auto ws = dial();
  ASSERT_TRUE(ws);
  std::vector<std::string> pongs;
  WebSocket* raw = ws.get();
  ws->SetPongHandler([&](std::string_view p) {
    pongs.emplace_back(p);
    raw->SetReadDeadline(Clock::now() + 10s);
  });
  ws->SetReadDeadline(Clock::now() + 5s);
  ASSERT_TRUE(ws->Ping("abc").ok());
  ASSERT_TRUE(ws->WriteText("after").ok());
  auto m = ws->Read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ("after", m->data);
  EXPECT_EQ(std::vector<std::string>{"abc"}, pongs);
  EXPECT_FALSE(ws->Ping(std::string(126, 'x')).ok());
}

TEST_F(WsTest, PingsFromThePeerAreAnsweredAutomatically) {
  start([](const ServerRequest&, WebSocket& ws) {
    std::string seen = "none";
    ws.SetPongHandler([&](std::string_view p) { seen = std::string(p); });
    if (!ws.Ping("srv").ok()) return;
    auto m = ws.Read();  // the client's pong arrives before its message
    if (m.ok()) (void)ws.WriteText("pong:" + seen);
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  auto reader = std::async(std::launch::async, [&] { return ws->Read(); });
  std::this_thread::sleep_for(100ms);  // let the read answer the ping first
  ASSERT_TRUE(ws->WriteText("go").ok());
  auto m = reader.get();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ("pong:srv", m->data);
}

// Reads up to n messages into got, then stays open (answering pings) until
// the client is done: pings may still be going out after the last message.
void collect(WebSocket& ws, std::size_t n, std::promise<std::vector<std::string>>& got) {
  std::vector<std::string> msgs;
  while (msgs.size() < n) {
    auto m = ws.Read();
    if (!m) break;
    msgs.push_back(std::move(m->data));
  }
  got.set_value(std::move(msgs));
  while (ws.Read()) {
  }
}

// Writer a's messages go out by WriteText, or by WriteTextBehind (which
// returns while its message is still being sent).
class WsWriters : public WsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WsWriters, ConcurrentWritersNeverInterleave) {
  const bool behind = GetParam();
  constexpr int kPerWriter = 200;
  constexpr std::size_t kSize = 64 * 1024;
  std::promise<std::vector<std::string>> got;
  start([&](const ServerRequest&, WebSocket& ws) { collect(ws, 2 * kPerWriter, got); });
  auto ws = dial();
  ASSERT_TRUE(ws);
  auto writer = [&](char letter) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string msg = std::string(1, letter) + std::to_string(i) + ":";
      msg.resize(kSize, letter);
      const bool ok = behind && letter == 'a'
                          ? ws->WriteTextBehind(std::move(msg), Clock::now() + 30s).ok()
                          : ws->WriteText(msg).ok();
      if (!ok) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, writer, 'a');
  auto b = std::async(std::launch::async, writer, 'b');
  auto pinger = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      if (!ws->Ping().ok()) return false;
    }
    return true;
  });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(pinger.get());
  auto msgs = got.get_future().get();
  ASSERT_EQ(2u * kPerWriter, msgs.size());
  int next[2] = {0, 0};
  for (const auto& m : msgs) {
    ASSERT_EQ(kSize, m.size());
    const char letter = m[0];
    ASSERT_TRUE(letter == 'a' || letter == 'b');
    int& n = next[letter - 'a'];
    const std::string head = std::string(1, letter) + std::to_string(n) + ":";
    ASSERT_EQ(head, m.substr(0, head.size()));  // each writer's messages in order
    ASSERT_EQ(std::string::npos, m.find_first_not_of(letter, head.size()));
    ++n;
  }
}

// A write that started without a waiter still has its deadline; its
// failure is the next write's.
TEST_P(WsWriters, WriteDeadlineFailsAWriteThePeerNeverTakes) {
  const bool behind = GetParam();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([released](const ServerRequest&, WebSocket&) { released.wait(); });
  auto ws = dial();
  ASSERT_TRUE(ws);
  const auto deadline = Clock::now() + 300ms;
  if (!behind) ws->SetWriteDeadline(deadline);  // else each write gives it
  util::Status st;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 256 && st.ok(); ++i) {
    st = behind ? ws->WriteTextBehind(chunk, deadline) : ws->WriteText(chunk);
  }
  release.set_value();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), ErrTimeout)) << st.error().message();
  EXPECT_FALSE(ws->WriteText("x").ok());
  EXPECT_FALSE(ws->WriteTextBehind("x", Clock::now() + 30s).ok());
}

INSTANTIATE_TEST_SUITE_P(Kinds, WsWriters, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Behind" : "Waiting"; });

// Close while a write started without a waiter is under way: the next
// write reports the close, and a message written behind is read whole.
TEST_F(WsTest, WriteBehindIsReadWholeAndCloseShowsOnTheNextWrite) {
  std::promise<std::string> got;
  start([&](const ServerRequest&, WebSocket& ws) {
    auto m = ws.Read();
    got.set_value(m ? m->data : "");
    while (ws.Read()) {
    }
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  std::string big(300 * 1024, 'q');
  big[0] = '<';
  big.back() = '>';
  const std::string sent = big;
  ASSERT_TRUE(ws->WriteTextBehind(std::move(big), Clock::now() + 30s).ok());
  EXPECT_EQ(sent, got.get_future().get());
  ASSERT_TRUE(ws->WriteTextBehind(std::string(1 << 20, 'y'), Clock::now() + 30s).ok());
  ws->Close();
  auto st = ws->WriteText("after");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), ErrClosed)) << st.error().message();
}

// Four messages written behind are queued while the peer takes none; the
// fifth waits for room. All arrive whole and in order once the peer reads.
TEST_F(WsTest, WriteBehindQueuesFourMessagesThenWaits) {
  constexpr std::size_t kSize = 16u << 20;  // more than the sockets hold
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::vector<std::string>> got;
  start([&, released](const ServerRequest&, WebSocket& ws) {
    released.wait();
    collect(ws, 5, got);
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  // A failed check still lets the peer read, so the writes waiting end.
  std::once_flag once;
  auto letGo = [&] { std::call_once(once, [&] { release.set_value(); }); };
  auto cleanup = std::shared_ptr<void>(nullptr, [&](void*) { letGo(); });
  auto message = [&](char c) { return std::string(kSize, c); };
  auto four = std::async(std::launch::async, [&] {
    for (char c : {'a', 'b', 'c', 'd'}) {
      if (!ws->WriteTextBehind(message(c), Clock::now() + 60s).ok()) return false;
    }
    return true;
  });
  ASSERT_EQ(std::future_status::ready, four.wait_for(30s)) << "a queued write waited";
  EXPECT_TRUE(four.get());
  auto fifth = std::async(std::launch::async,
                          [&] { return ws->WriteTextBehind(message('e'), Clock::now() + 60s); });
  EXPECT_EQ(std::future_status::timeout, fifth.wait_for(300ms)) << "a fifth write did not wait";
  letGo();
  EXPECT_TRUE(fifth.get().ok());
  ASSERT_TRUE(ws->WriteText("end").ok());  // waits for the queue to go out
  auto msgs = got.get_future().get();
  ASSERT_EQ(5u, msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(message(static_cast<char>('a' + i)), msgs[i]) << "message " << i;
  }
}

// A write deadline given while messages written behind are still queued
// binds the next write that waits, not the deadline of the last of them.
TEST_F(WsTest, WriteDeadlineGivenAfterWritesBehindBindsTheNextWrite) {
  constexpr std::size_t kBig = 16u << 20;  // more than the sockets hold
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Room for the first two to go out even in a slow (sanitizer) build.
  const auto soon = Clock::now() + 5s;
  start([released, soon](const ServerRequest&, WebSocket& ws) {
    released.wait();
    for (int i = 0; i < 2; ++i) {
      if (!ws.Read()) return;
    }
    std::this_thread::sleep_until(soon + 1s);  // past the deadline of those two
    while (ws.Read()) {
    }
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteTextBehind(std::string(kBig, 'a'), soon).ok());
  ASSERT_TRUE(ws->WriteTextBehind("b", soon).ok());  // queued behind a
  ws->SetWriteDeadline(Clock::now() + 60s);
  auto letGo = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    release.set_value();
  });
  auto st = ws->WriteText(std::string(kBig, 'c'));
  EXPECT_TRUE(st.ok()) << st.error().message();
}

DialOptions readingAhead() {
  DialOptions o = direct();
  o.read_ahead = true;
  return o;
}

// With read-ahead the connection goes on reading (and answering pings)
// while its reader is busy elsewhere; without it, only while Read runs.
TEST_F(WsTest, ReadAheadAnswersPingsWhileTheReaderIsBusy) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read-ahead" : "no read-ahead");
    std::promise<bool> ponged;
    start([&](const ServerRequest&, WebSocket& ws) {
      std::atomic<bool> pong{false};
      ws.SetPongHandler([&](std::string_view) { pong = true; });
      if (!ws.WriteText("m0").ok() || !ws.Ping("p").ok()) return ponged.set_value(false);
      ws.SetReadDeadline(Clock::now() + 500ms);
      (void)ws.Read();  // the client sends nothing: a pong, if any, then the deadline
      ponged.set_value(pong.load());
    });
    auto ws = dial(ahead ? readingAhead() : direct());
    ASSERT_TRUE(ws);
    auto m = ws->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ("m0", m->data);
    EXPECT_EQ(ahead, ponged.get_future().get());
    server_->Stop();
  }
}

// A read deadline binds a Read, not the reading ahead between Reads: a
// reader busy past its deadline that sets a new one before reading again
// still gets what came meanwhile; one that does not times out, as it would
// without read-ahead.
TEST_F(WsTest, ReadAheadKeepsTheDeadlineForRead) {
  for (bool renewed : {true, false}) {
    SCOPED_TRACE(renewed ? "deadline renewed" : "deadline passed");
    start([](const ServerRequest&, WebSocket& ws) {
      if (!ws.WriteText("m0").ok()) return;
      std::this_thread::sleep_for(300ms);
      if (!ws.WriteText("m1").ok()) return;
      (void)ws.Read();
    });
    auto ws = dial(readingAhead());
    ASSERT_TRUE(ws);
    ws->SetReadDeadline(Clock::now() + 150ms);
    auto m = ws->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ("m0", m->data);
    std::this_thread::sleep_for(450ms);  // busy past the deadline; m1 arrives meanwhile
    if (renewed) {
      ws->SetReadDeadline(Clock::now() + 5s);
      m = ws->Read();
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ("m1", m->data);
      ws->SetReadDeadline(Clock::now() + 100ms);  // and a Read that waits still times out
    }
    auto r = ws->Read();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(util::Is(r.error(), ErrTimeout)) << r.error().message();
    EXPECT_FALSE(ws->Read().ok()) << "the connection ended with the timeout";
    server_->Stop();
  }
}

// More than the read-ahead holds, taken late: reading stops when the queue
// is full and goes on as the reader catches up, nothing lost or reordered.
TEST_F(WsTest, ReadAheadDeliversALongStreamInOrder) {
  constexpr int kCount = 200;
  start([](const ServerRequest&, WebSocket& ws) {
    for (int i = 0; i < kCount; ++i) {
      std::string m(10 * 1024, static_cast<char>('a' + i % 26));
      m.replace(0, 4, std::to_string(1000 + i));
      if (!(i % 2 ? ws.WriteBinary(m) : ws.WriteText(m)).ok()) return;
    }
    (void)ws.Read();
  });
  auto ws = dial(readingAhead());
  ASSERT_TRUE(ws);
  std::this_thread::sleep_for(300ms);  // the queue fills meanwhile
  ws->SetReadDeadline(Clock::now() + 20s);
  for (int i = 0; i < kCount; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().message();
    ASSERT_EQ(std::to_string(1000 + i), m->data.substr(0, 4));
    ASSERT_EQ(10u * 1024, m->data.size());
    ASSERT_EQ(m->data.back(), static_cast<char>('a' + i % 26));
    ASSERT_EQ(i % 2 == 1, m->binary) << i;
  }
}

// ReadEach hands every message over in order, text and binary told apart,
// until the function declines; a Read afterwards gets the next one. With
// read-ahead, what was queued before the call comes first.
TEST_F(WsTest, ReadEachHandsMessagesOverInOrderUntilDeclined) {
  constexpr int kCount = 60;
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read-ahead" : "no read-ahead");
    start([](const ServerRequest&, WebSocket& ws) {
      for (int i = 0; i < kCount; ++i) {
        std::string m(8 * 1024, static_cast<char>('a' + i % 26));
        m.replace(0, 4, std::to_string(1000 + i));
        if (!(i % 2 ? ws.WriteBinary(m) : ws.WriteText(m)).ok()) return;
      }
      if (!ws.WriteText("stop").ok() || !ws.WriteText("after").ok()) return;
      (void)ws.Read();
    });
    auto ws = dial(ahead ? readingAhead() : direct());
    ASSERT_TRUE(ws);
    ws->SetReadDeadline(Clock::now() + 20s);
    std::vector<std::string> got;
    std::vector<bool> binary;
    if (ahead) {
      auto first = ws->Read();
      ASSERT_TRUE(first.ok()) << first.error().message();
      got.push_back(first->data.substr(0, 4));
      binary.push_back(first->binary);
      std::this_thread::sleep_for(200ms);  // the rest queue up meanwhile
    }
    auto st = ws->ReadEach([&](Message& m) {
      if (m.data == "stop") return false;
      // Slow on the first: the strand must not get ahead of what was queued.
      if (got.size() < 10) std::this_thread::sleep_for(5ms);
      got.push_back(m.data.substr(0, 4));
      binary.push_back(m.binary);
      return true;
    });
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(static_cast<std::size_t>(kCount), got.size());
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(std::to_string(1000 + i), got[i]);
      EXPECT_EQ(i % 2 == 1, binary[i]) << i;
    }
    auto after = ws->Read();
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ("after", after->data);
    server_->Stop();
  }
}

// ReadEach ends as Read would: the peer's close, the deadline, Close from
// another thread and an over-limit message each end it with their error,
// after the messages that came before.
TEST_F(WsTest, ReadEachEndsWithTheFailure) {
  enum class End { kPeerClose, kDeadline, kClose, kLimit };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"peer close", End::kPeerClose},
               {"deadline", End::kDeadline},
               {"close", End::kClose},
               {"read limit", End::kLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([&c](const ServerRequest&, WebSocket& ws) {
      if (!ws.WriteText("m0").ok()) return;
      if (c.end == End::kLimit) (void)ws.WriteText(std::string(2048, 'x'));
      if (c.end == End::kPeerClose) return;  // the server closes on return
      (void)ws.Read();
    });
    auto ws = dial();
    ASSERT_TRUE(ws);
    if (c.end == End::kDeadline) ws->SetReadDeadline(Clock::now() + 300ms);
    if (c.end == End::kLimit) ws->SetReadLimit(1024);
    std::vector<std::string> got;
    std::jthread closer;  // joined before ws goes
    auto st = ws->ReadEach([&](Message& m) {
      got.push_back(m.data);
      if (c.end == End::kClose && !closer.joinable()) {
        closer = std::jthread([&ws] {
          std::this_thread::sleep_for(100ms);
          ws->Close();
        });
      }
      return true;
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(std::vector<std::string>{"m0"}, got);
    switch (c.end) {
      case End::kPeerClose: EXPECT_FALSE(util::Is(st.error(), ErrClosed)); break;
      case End::kDeadline: EXPECT_TRUE(util::Is(st.error(), ErrTimeout)); break;
      case End::kClose: EXPECT_TRUE(util::Is(st.error(), ErrClosed)); break;
      case End::kLimit: EXPECT_TRUE(util::Is(st.error(), ErrReadLimit)); break;
    }
    EXPECT_FALSE(ws->Read().ok()) << "the connection ended";
    server_->Stop();
  }
}

// While the function is busy, a message written behind from another thread
// is queued at once, and goes out once the function returns.
TEST_F(WsTest, ReadEachLeavesWritesBehindFree) {
  std::promise<std::string> heard;
  start([&](const ServerRequest&, WebSocket& ws) {
    if (!ws.WriteText("m0").ok()) return;
    auto m = ws.Read();
    heard.set_value(m ? m->data : m.error().message());
    (void)ws.WriteText("done");
    (void)ws.Read();
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto reading = std::async(std::launch::async, [&] {
    return ws->ReadEach([&](Message& m) {
      if (m.data == "m0") released.wait();
      return m.data != "done";
    });
  });
  std::this_thread::sleep_for(100ms);  // the function now holds the I/O thread
  auto kill = std::async(std::launch::async,
                         [&] { return ws->WriteTextBehind("kill", Clock::now() + 30s); });
  ASSERT_EQ(std::future_status::ready, kill.wait_for(10s)) << "the write waited for the reader";
  EXPECT_TRUE(kill.get().ok());
  release.set_value();
  EXPECT_EQ("kill", heard.get_future().get());
  auto st = reading.get();
  EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST_F(WsTest, ServerStopEndsHandlerReads) {
  std::promise<util::Error> handlerErr;
  start([&](const ServerRequest&, WebSocket& ws) {
    auto m = ws.Read();
    handlerErr.set_value(m.ok() ? util::Error() : m.error());
  });
  auto ws = dial();
  ASSERT_TRUE(ws);
  server_->Stop();
  auto err = handlerErr.get_future().get();
  EXPECT_TRUE(util::Is(err, ErrClosed)) << err.message();
  EXPECT_FALSE(ws->Read().ok());
}

// A peer that answers a frame by hanging up at once: the reader may see
// the hang-up before the write's own completion runs, and the write must
// still report that its frame went out.
TEST(WsHangUp, AFrameThePeerAnswersByHangingUpWasSent) {
  const testsupport::TestPki pki = testsupport::MakeTestPki();
  ServerOptions so;
  so.tls = ServerTls{pki.cert_pem, pki.key_pem};
  Server server(so);
  std::atomic<int> received{0};
  AsyncWebSocketHandler h;
  h.open = [&](const ServerRequest&, std::shared_ptr<AsyncWebSocket> ws) {
    ws->Send("hello");
    WebSocketEvents e;
    e.message = [&received, ws](Message) {
      ++received;
      ws->Close();
    };
    e.closed = [](const util::Error&) {};
    return e;
  };
  server.HandleWebSocket("/ws", h);
  ASSERT_TRUE(server.Start().ok());
  DialOptions o = direct();
  o.transport.extra_ca_pem = pki.ca_pem;
  int failed = 0;
  std::string last;
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    auto ws = Dial(server.BaseUrl(true) + "/ws", o);
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    ASSERT_TRUE((*ws)->Read().ok());
    auto reader = std::async(std::launch::async, [&] { return (*ws)->Read(); });
    if (auto st = (*ws)->WriteText("last words"); !st) {
      ++failed;
      last = st.error().message();
    }
    EXPECT_FALSE(reader.get().ok());
  }
  EXPECT_EQ(0, failed) << last;
  EXPECT_EQ(kRounds, received.load());
}

TEST_F(WsTest, SecureWebSocketVerifiesTheServer) {
  const testsupport::TestPki pki = testsupport::MakeTestPki();
  start(echo, nullptr, ServerTls{pki.cert_pem, pki.key_pem});
  DialOptions o = direct();
  o.transport.extra_ca_pem = pki.ca_pem;
  auto ws = dial(o);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText("sealed").ok());
  auto m = ws->Read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ("sealed", m->data);

  auto untrusted = Dial(server_->BaseUrl(true) + "/ws", direct());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(std::string::npos, untrusted.error().message().find("certificate verify failed"))
      << untrusted.error().message();
}

}  // namespace
}  // namespace vesk::net
