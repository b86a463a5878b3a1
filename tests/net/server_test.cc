// The server half's asynchronous API and its behaviour when descriptors run
// out. Linux-only checks (thread count, descriptor limit) read /proc and use
// POSIX calls directly.
#include "net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/detail/core.h"
#include "net/http.h"
#include "net/websocket.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;

DialOptions direct() {
  DialOptions o;
  o.transport.proxy = ProxyConfig{};
  return o;
}

RequestOptions directHttp() {
  RequestOptions o;
  o.transport.proxy = ProxyConfig{};
  o.timeout = 60s;
  return o;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Collects what an async WebSocket route sees.
struct Events {
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<util::Error> closes;
  int opened = 0;

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return pred(); });
  }
};

AsyncWebSocketHandler echoRoute(Events& ev) {
  AsyncWebSocketHandler h;
  h.open = [&ev](const ServerRequest&, std::shared_ptr<AsyncWebSocket> ws) {
    {
      std::lock_guard lock(ev.mu);
      ++ev.opened;
    }
    ev.cv.notify_all();
    WebSocketEvents e;
    e.message = [&ev, ws](Message m) {
      if (m.data == "close") {
        ws->Close();
        return;
      }
      ws->Send("echo:" + m.data);
      std::lock_guard lock(ev.mu);
      ev.messages.push_back(m.data);
    };
    e.closed = [&ev](const util::Error& err) {
      {
        std::lock_guard lock(ev.mu);
        ev.closes.push_back(err);
      }
      ev.cv.notify_all();
    };
    return e;
  };
  return h;
}

TEST(AsyncWebSocket, EchoesInOrderAndReportsEachEnd) {
  Events ev;
  Server server{ServerOptions{}};
  AsyncWebSocketHandler route = echoRoute(ev);
  route.read_limit = 16;
  server.HandleWebSocket("/ws", route);
  ASSERT_TRUE(server.Start().ok());

  auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*ws)->WriteText(std::to_string(i)).ok());
  for (int i = 0; i < 50; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ("echo:" + std::to_string(i), m->data);
  }

  // The server closes on request: the client's read fails, `closed` says ErrClosed.
  ASSERT_TRUE((*ws)->WriteText("close").ok());
  EXPECT_FALSE((*ws)->Read().ok());
  ASSERT_TRUE(ev.waitFor([&] { return ev.closes.size() == 1; }));
  EXPECT_TRUE(util::Is(ev.closes[0], ErrClosed)) << ev.closes[0].message();

  // A message over the read limit ends the connection with ErrReadLimit.
  auto big = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE((*big)->WriteText(std::string(16, 'x')).ok());
  auto exact = (*big)->Read();
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE((*big)->WriteText(std::string(17, 'x')).ok());
  ASSERT_TRUE(ev.waitFor([&] { return ev.closes.size() == 2; }));
  EXPECT_TRUE(util::Is(ev.closes[1], ErrReadLimit)) << ev.closes[1].message();

  // The peer going away is reported too.
  auto gone = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(ev.waitFor([&] { return ev.opened == 3; }));
  (*gone)->Close();
  ASSERT_TRUE(ev.waitFor([&] { return ev.closes.size() == 3; }));
}

// Messages the quick hook takes are answered from the I/O strand and never
// reach `message`; the ones it declines reach `message` unchanged. Replies
// keep the order of the messages either way.
TEST(AsyncWebSocket, QuickHookTakesSomeMessagesInOrder) {
  Events ev;
  Server server{ServerOptions{}};
  AsyncWebSocketHandler route = echoRoute(ev);
  auto open = route.open;
  route.open = [open](const ServerRequest& r, std::shared_ptr<AsyncWebSocket> ws) {
    WebSocketEvents e = open(r, ws);
    e.quick = [ws](Message& m) {
      if (!m.data.starts_with("q")) return false;
      ws->Send("quick:" + m.data);
      return true;
    };
    return e;
  };
  server.HandleWebSocket("/ws", route);
  ASSERT_TRUE(server.Start().ok());

  auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto text = [](int i) { return (i % 3 == 0 ? "q" : "") + std::to_string(i); };
  for (int i = 0; i < 60; ++i) ASSERT_TRUE((*ws)->WriteText(text(i)).ok());
  std::vector<std::string> declined;
  for (int i = 0; i < 60; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ((i % 3 == 0 ? "quick:" : "echo:") + text(i), m->data);
    if (i % 3 != 0) declined.push_back(text(i));
  }
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.messages, declined);
}

TEST(AsyncWebSocket, IdleLimitAndAdmission) {
  Events ev;
  Server server{ServerOptions{}};
  AsyncWebSocketHandler route = echoRoute(ev);
  route.idle_timeout = 300ms;
  route.admit = [](const ServerRequest& r) -> std::optional<ServerResponse> {
    if (r.Query() == "deny") return ServerResponse{403, {}, "{\"error\":\"no\"}"};
    return std::nullopt;
  };
  server.HandleWebSocket("/ws", route);
  ASSERT_TRUE(server.Start().ok());

  Response refusal;
  auto denied = Dial(server.BaseUrl(true) + "/ws?deny", direct(), &refusal);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ("403 Forbidden", denied.error().message());
  EXPECT_EQ("{\"error\":\"no\"}", refusal.body);

  auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(ev.waitFor([&] { return ev.closes.size() == 1; }));
  EXPECT_TRUE(util::Is(ev.closes[0], ErrTimeout)) << ev.closes[0].message();
}

// Idle means nothing heard: a peer that only pings, as an agent does between
// commands, keeps its connection however long it stays without messages.
TEST(AsyncWebSocket, PingsKeepAConnectionPastTheIdleLimit) {
  Events ev;
  Server server{ServerOptions{}};
  AsyncWebSocketHandler route = echoRoute(ev);
  route.idle_timeout = 1s;
  server.HandleWebSocket("/ws", route);
  ASSERT_TRUE(server.Start().ok());
  auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // A reader answers the server's own pings, as the agent's read loop does.
  auto reader = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE((*ws)->Ping("").ok());
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(ev.mu);
    EXPECT_TRUE(ev.closes.empty()) << ev.closes[0].message();
  }
  ASSERT_TRUE((*ws)->WriteText("still here").ok());
  auto m = reader.get();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ("echo:still here", m->data);
}

// Every handler of a connection runs on one I/O thread, and a new connection
// goes to the thread with the fewest: an agent's connection and the console
// connection its output is relayed to never share a thread, or hop between
// threads, while another thread is idle.
TEST(AsyncWebSocket, EachConnectionStaysOnTheLeastLoadedIoThread) {
  if (detail::IoContexts() < 2) GTEST_SKIP() << "one I/O thread";
  std::mutex mu;                                          // guards seen
  std::map<std::string, std::set<std::thread::id>> seen;  // connection -> threads
  Events ev;
  Server server{ServerOptions{}};
  AsyncWebSocketHandler route = echoRoute(ev);
  auto open = route.open;
  route.open = [&, open](const ServerRequest& r, std::shared_ptr<AsyncWebSocket> ws) {
    WebSocketEvents e = open(r, ws);
    e.quick = [&, ws](Message& m) {
      {
        std::lock_guard lock(mu);
        seen[m.data].insert(std::this_thread::get_id());
      }
      ws->Send("ok");
      return true;
    };
    return e;
  };
  server.HandleWebSocket("/ws", route);
  ASSERT_TRUE(server.Start().ok());

  auto talk = [&](WebSocket& ws, const std::string& name) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(ws.WriteText(name).ok());
      auto m = ws.Read();
      ASSERT_TRUE(m.ok()) << m.error().message();
    }
  };
  auto threadOf = [&](const std::string& name) {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[name].size(), 1u) << name << " ran on several threads";
    return seen[name].empty() ? std::thread::id{} : *seen[name].begin();
  };
  auto a = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(a.ok()) << a.error().message();
  talk(**a, "a");
  auto b = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(b.ok()) << b.error().message();
  talk(**b, "b");
  EXPECT_NE(threadOf("a"), threadOf("b"));

  // With b gone, its thread is the least loaded again and takes the next.
  (*b)->Close();
  for (int i = 0; i < 600 && server.Connections() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.Connections(), 1);
  auto c = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(c.ok()) << c.error().message();
  talk(**c, "c");
  talk(**a, "a");
  EXPECT_EQ(threadOf("c"), threadOf("b"));
  EXPECT_NE(threadOf("c"), threadOf("a"));
}

TEST(AsyncWebSocket, IdleConnectionsHoldNoThreads) {
  Events ev;
  Server server{ServerOptions{}};
  server.HandleWebSocket("/ws", echoRoute(ev));
  ASSERT_TRUE(server.Start().ok());
  // Warm up the I/O and worker threads.
  auto first = Dial(server.BaseUrl(true) + "/ws", direct());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(ev.waitFor([&] { return ev.opened == 1; }));
  const int before = threadCount();
  ASSERT_GT(before, 0);

  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<WebSocket>> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    conns.push_back(std::move(*ws));
  }
  ASSERT_TRUE(ev.waitFor([&] { return ev.opened == kConnections + 1; }));
  // Every connection still answers.
  ASSERT_TRUE(conns.back()->WriteText("x").ok());
  ASSERT_TRUE(conns.back()->Read().ok());
  EXPECT_LT(threadCount() - before, 40) << "threads grew with idle connections";

  server.Stop();
  EXPECT_EQ(kConnections + 1, static_cast<int>(ev.closes.size()));
}

TEST(AsyncHttp, AnswersLaterFromAnotherThreadAndNeverLeavesARequestHanging) {
  Server server{ServerOptions{}};
  std::mutex mu;
  std::vector<Reply> held;  // guarded by mu
  std::condition_variable cv;
  server.HandleAsync("/later", [&](const ServerRequest&, Reply reply) {
    std::lock_guard lock(mu);
    held.push_back(std::move(reply));
    cv.notify_all();
  });
  server.HandleAsync("/dropped", [](const ServerRequest&, Reply) {});
  server.HandleAsync("/twice", [](const ServerRequest&, Reply reply) {
    reply({201, {}, "first"});
    reply({200, {}, "second"});
  });
  ASSERT_TRUE(server.Start().ok());

  auto later = std::async(std::launch::async, [&] {
    return Do({"GET", server.BaseUrl() + "/later", {}, {}}, directHttp());
  });
  std::thread answerer([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !held.empty(); });
    Reply r = held.front();
    lock.unlock();
    r({200, {{"X-From", "thread"}}, "done"});
  });
  auto res = later.get();
  answerer.join();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ("done", res->body);

  auto dropped = Do({"GET", server.BaseUrl() + "/dropped", {}, {}}, directHttp());
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(500, dropped->status);
  auto twice = Do({"GET", server.BaseUrl() + "/twice", {}, {}}, directHttp());
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(201, twice->status);
  EXPECT_EQ("first", twice->body);
}

TEST(AsyncHttp, StopDoesNotWaitForAReplyThatNeverComes) {
  Server server{ServerOptions{}};
  std::promise<Reply> got;
  server.HandleAsync("/", [&](const ServerRequest&, Reply reply) { got.set_value(reply); });
  ASSERT_TRUE(server.Start().ok());
  auto req = std::async(std::launch::async, [&] {
    return Do({"GET", server.BaseUrl() + "/x", {}, {}}, directHttp());
  });
  Reply kept = got.get_future().get();
  server.Stop();  // must return while `kept` is unanswered
  EXPECT_FALSE(req.get().ok());
  kept({200, {}, "late"});  // harmless after the connection is gone
}

// Uses up the process's descriptors with duplicates (POSIX), then makes one
// loopback connection with the last free descriptor, so that the server's
// accept of it fails for want of one.
class Exhaust {
 public:
  ~Exhaust() { Release(fds_.size()); }
  bool Fill(std::uint16_t port) {
    for (;;) {
      int fd = ::dup(2);
      if (fd < 0) {
        if (errno != EMFILE) return false;
        break;
      }
      fds_.push_back(fd);
    }
    if (fds_.empty()) return false;
    Release(1);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return false;
    fds_.push_back(sock);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Closes the first n held descriptors (duplicates first, the socket last).
  void Release(std::size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.front());
      fds_.erase(fds_.begin());
    }
  }

 private:
  std::vector<int> fds_;
};

TEST(ServerDescriptors, BacksOffWhenDescriptorsRunOutAndRecovers) {
  Server server{ServerOptions{}};
  server.Handle("/ok", [](const ServerRequest&) { return ServerResponse{200, {}, "ok"}; });
  ASSERT_TRUE(server.Start().ok());
  // Warm up threads and TLS-free client state before lowering the limit.
  ASSERT_TRUE(Do({"GET", server.BaseUrl() + "/ok", {}, {}}, directHttp()).ok());

  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  {
    Exhaust exhaust;
    ASSERT_TRUE(exhaust.Fill(server.Port()));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server.AcceptFailures() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const std::uint64_t first = server.AcceptFailures();
    ASSERT_GT(first, 0u);
    // A rate over one second: a spinning acceptor fails tens of thousands
    // of times in it, a backing-off one about ten.
    std::this_thread::sleep_for(1s);
    EXPECT_LT(server.AcceptFailures() - first, 100u);
    exhaust.Release(32);
    auto res = Do({"GET", server.BaseUrl() + "/ok", {}, {}}, directHttp());
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ("ok", res->body);
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
}

}  // namespace
}  // namespace vesk::net
