#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/server.h"
#include "net/websocket.h"
#include "support/test_pki.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;

// No proxy, whatever the environment of the test run says.
RequestOptions direct() {
  RequestOptions o;
  o.timeout = 10s;
  o.transport.proxy = ProxyConfig{};
  return o;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("/echo", [](const ServerRequest& r) {
      std::string auth;
      if (auto* a = FindHeader(r.headers, "Authorization")) auth = *a;
      return ServerResponse{
          200, {{"X-Method", r.method}, {"X-Target", r.target}, {"X-Auth", auth}}, r.body};
    });
    server_.Handle("/forbidden", [](const ServerRequest&) {
      return ServerResponse{403, {}, "{\"error\":\"no\"}"};
    });
    server_.Handle("/bytes/", [](const ServerRequest& r) {
      return ServerResponse{200, {}, std::string(std::stoul(r.Path().substr(7)), 'b')};
    });
    server_.Handle("/same", [](const ServerRequest&) {
      return ServerResponse{302, {{"Location", "/echo"}}, ""};
    });
    server_.Handle("/other", [this](const ServerRequest&) {
      const std::string to = "http://localhost:" + std::to_string(server_.Port()) + "/echo";
      return ServerResponse{301, {{"Location", to}}, ""};
    });
    server_.Handle("/see-other", [](const ServerRequest&) {
      return ServerResponse{303, {{"Location", "same"}}, ""};
    });
    server_.Handle("/loop", [](const ServerRequest&) {
      return ServerResponse{307, {{"Location", "/loop"}}, ""};
    });
    ASSERT_TRUE(server_.Start().ok());
  }

  Server server_{ServerOptions{}};
};

TEST_F(HttpTest, RoundTripCarriesMethodTargetHeadersAndBody) {
  Request req;
  req.method = "POST";
  req.url = server_.BaseUrl() + "/echo?x=1";
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = "{\"a\":1}";
  auto res = Do(req, direct());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("200 OK", res->status_line);
  EXPECT_EQ("{\"a\":1}", res->body);
  EXPECT_EQ("POST", *FindHeader(res->headers, "x-method"));
  EXPECT_EQ("/echo?x=1", *FindHeader(res->headers, "X-Target"));
  EXPECT_EQ("Bearer k", *FindHeader(res->headers, "X-Auth"));
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerWithItsStatusLine) {
  auto res = Do({"GET", server_.BaseUrl() + "/forbidden", {}, {}}, direct());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(403, res->status);
  EXPECT_EQ("403 Forbidden", res->status_line);
  EXPECT_EQ("{\"error\":\"no\"}", res->body);
  auto missing = Do({"GET", server_.BaseUrl() + "/nowhere", {}, {}}, direct());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ("404 Not Found", missing->status_line);
}

TEST_F(HttpTest, BodyCap) {
  const struct {
    std::size_t size;
    std::size_t cap;
    bool truncate;
    bool ok;
    std::size_t got;
  } kCases[] = {
      {1000, 1000, false, true, 1000},      {1001, 1000, false, false, 0},
      {300000, 299999, false, false, 0},    {1001, 1000, true, true, 1000},
      {300000, 100000, true, true, 100000}, {5, 0, false, true, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " cap " << c.cap << " truncate " << c.truncate);
    RequestOptions o = direct();
    o.max_body = c.cap;
    o.truncate_body = c.truncate;
    auto res = Do({"GET", server_.BaseUrl() + "/bytes/" + std::to_string(c.size), {}, {}}, o);
    ASSERT_EQ(c.ok, res.ok()) << (res.ok() ? "" : res.error().message());
    if (!c.ok) {
      EXPECT_TRUE(util::Is(res.error(), ErrBodyTooLarge)) << res.error().message();
      continue;
    }
    EXPECT_EQ(c.got, res->body.size());
    EXPECT_EQ(c.got < c.size, res->truncated);
  }
}

TEST_F(HttpTest, RedirectsDropAuthorizationOnlyForAnotherHost) {
  // Same port, but "localhost" and "127.0.0.1" are different hosts.
  const std::string otherHost = "http://localhost:" + std::to_string(server_.Port());
  const Headers auth{{"Authorization", "Bearer secret"}};

  auto same = Do({"GET", server_.BaseUrl() + "/same", auth, {}}, direct());
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(200, same->status);
  EXPECT_EQ("Bearer secret", *FindHeader(same->headers, "X-Auth"));
  EXPECT_EQ(server_.BaseUrl() + "/echo", same->url);

  auto other = Do({"GET", server_.BaseUrl() + "/other", auth, {}}, direct());
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(200, other->status);
  EXPECT_EQ("", *FindHeader(other->headers, "X-Auth"));
  EXPECT_EQ(otherHost + "/echo", other->url);

  auto seeOther = Do({"HEAD", server_.BaseUrl() + "/see-other", {}, {}}, direct());
  ASSERT_TRUE(seeOther.ok()) << seeOther.error().message();
  EXPECT_EQ(200, seeOther->status);
  EXPECT_EQ("HEAD", *FindHeader(seeOther->headers, "X-Method"));

  // A body is never sent twice: the redirect itself is the answer.
  auto post = Do({"POST", server_.BaseUrl() + "/same", auth, std::string("{}")}, direct());
  ASSERT_TRUE(post.ok()) << post.error().message();
  EXPECT_EQ(302, post->status);

  RequestOptions noFollow = direct();
  noFollow.follow_redirects = false;
  auto kept = Do({"GET", server_.BaseUrl() + "/same", {}, {}}, noFollow);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(302, kept->status);

  auto loop = Do({"GET", server_.BaseUrl() + "/loop", {}, {}}, direct());
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(std::string::npos, loop.error().message().find("stopped after 10 redirects"))
      << loop.error().message();
}

TEST(HttpTimeout, OverallLimitCoversAServerThatNeverAnswers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server server{ServerOptions{}};
  server.Handle("/", [released](const ServerRequest&) {
    released.wait();
    return ServerResponse{};
  });
  ASSERT_TRUE(server.Start().ok());
  RequestOptions o = direct();
  o.timeout = 200ms;
  auto res = Do({"GET", server.BaseUrl() + "/slow", {}, {}}, o);
  release.set_value();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(util::Is(res.error(), ErrTimeout)) << res.error().message();
  EXPECT_EQ(0u, res.error().message().find("GET " + server.BaseUrl() + "/slow: "))
      << res.error().message();
}

TEST(HttpErrors, TransportFailuresNameTheRequest) {
  Server gone{ServerOptions{}};
  ASSERT_TRUE(gone.Start().ok());
  const std::string url = gone.BaseUrl() + "/x";
  const std::string port = std::to_string(gone.Port());
  gone.Stop();
  auto refused = Do({"POST", url, {}, std::string("{}")}, direct());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("POST " + url + ": connect 127.0.0.1:" + port + ": Connection refused",
            refused.error().message());
  EXPECT_FALSE(Do({"GET", "ftp://x/", {}, {}}, direct()).ok());
  EXPECT_FALSE(Do({"GET", "http://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}, {}}, direct()).ok());
}

TEST(HttpTls, VerifiesChainAndHostName) {
  const testsupport::TestPki good = testsupport::MakeTestPki({"localhost", "127.0.0.1"});
  const testsupport::TestPki wrongName = testsupport::MakeTestPki({"other.example"});
  const struct {
    const char* name;
    const testsupport::TestPki* served;
    const char* host;
    bool trustCa;
    bool ok;
    const char* errorPart;
  } kCases[] = {
      {"IP SAN", &good, "127.0.0.1", true, true, ""},
      {"DNS SAN", &good, "localhost", true, true, ""},
      {"untrusted CA", &good, "127.0.0.1", false, false, "certificate verify failed"},
      {"wrong host name", &wrongName, "127.0.0.1", true, false, "certificate verify failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions so;
    so.tls = {c.served->cert_pem, c.served->key_pem};
    Server server{so};
    server.Handle("/", [](const ServerRequest&) { return ServerResponse{200, {}, "secure"}; });
    ASSERT_TRUE(server.Start().ok());
    RequestOptions o = direct();
    if (c.trustCa) o.transport.extra_ca_pem = c.served->ca_pem;
    auto res = Do({"GET",
                   "https://" + std::string(c.host) + ":" + std::to_string(server.Port()) + "/",
                   {},
                   {}},
                  o);
    ASSERT_EQ(c.ok, res.ok()) << (res.ok() ? "" : res.error().message());
    if (c.ok) {
      EXPECT_EQ("secure", res->body);
    } else {
      EXPECT_NE(std::string::npos, res.error().message().find(c.errorPart))
          << res.error().message();
    }
  }
}

TEST(HttpProxy, NoProxyGoesDirect) {
  Server server{ServerOptions{}};
  server.Handle("/", [](const ServerRequest&) { return ServerResponse{200, {}, "direct"}; });
  ASSERT_TRUE(server.Start().ok());
  Server dead{ServerOptions{}};
  ASSERT_TRUE(dead.Start().ok());
  const std::string deadProxy = dead.BaseUrl();
  dead.Stop();

  RequestOptions o = direct();
  o.transport.proxy = ProxyConfig{deadProxy, deadProxy, "localhost,127.0.0.1"};
  auto res = Do({"GET", server.BaseUrl() + "/", {}, {}}, o);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ("direct", res->body);

  o.transport.proxy->no_proxy = "elsewhere.example";
  auto viaDead = Do({"GET", server.BaseUrl() + "/", {}, {}}, o);
  ASSERT_FALSE(viaDead.ok());
  EXPECT_NE(std::string::npos,
            viaDead.error().message().find("connect " + deadProxy.substr(7) + ": "))
      << viaDead.error().message();
}

// A real proxy on loopback: plain requests in absolute form, CONNECT tunnels
// for https and ws.
class TinyproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-tinyproxy-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    Server probe{ServerOptions{}};
    ASSERT_TRUE(probe.Start().ok());
    port_ = probe.Port();
    probe.Stop();
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
         << "MaxClients 20\nLogLevel Connect\n"
         << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n"
         << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    conf.close();
    const std::string cmd = "/usr/bin/tinyproxy -c '" + (dir_ / "tinyproxy.conf").string() + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    started_ = true;
    proxy_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (started_) {
      const std::string kill =
          "kill $(cat '" + (dir_ / "tinyproxy.pid").string() + "') 2>/dev/null";
      [[maybe_unused]] int rc = std::system(kill.c_str());
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TransportOptions viaProxy(const std::string& extraCa = "") const {
    TransportOptions t;
    t.proxy = ProxyConfig{proxy_, proxy_, ""};
    t.extra_ca_pem = extraCa;
    return t;
  }
  // The daemon takes a moment to listen; retry the first request briefly.
  util::Result<Response> doWithRetry(const Request& req, const RequestOptions& o) {
    for (int i = 0;; ++i) {
      auto res = Do(req, o);
      if (res.ok() || i == 50) return res;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool started_ = false;
  std::string proxy_;
};

TEST_F(TinyproxyTest, PlainHttpHttpsAndWebSocketGoThroughTheProxy) {
  const testsupport::TestPki pki = testsupport::MakeTestPki();
  Server plain{ServerOptions{}};
  plain.Handle("/", [](const ServerRequest& r) {
    const std::string* via = FindHeader(r.headers, "Via");
    return ServerResponse{200, {}, via ? *via : "no via"};
  });
  plain.HandleWebSocket("/ws", {nullptr, [](const ServerRequest&, WebSocket& ws) {
                                  auto m = ws.Read();
                                  if (m.ok()) (void)ws.WriteText("echo:" + m->data);
                                }});
  ASSERT_TRUE(plain.Start().ok());
  ServerOptions so;
  so.tls = {pki.cert_pem, pki.key_pem};
  Server secure{so};
  secure.Handle("/", [](const ServerRequest&) { return ServerResponse{200, {}, "tunnelled"}; });
  ASSERT_TRUE(secure.Start().ok());

  RequestOptions o;
  o.timeout = 10s;
  o.transport = viaProxy(pki.ca_pem);
  auto res = doWithRetry({"GET", plain.BaseUrl() + "/", {}, {}}, o);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_NE(std::string::npos, res->body.find("tinyproxy")) << res->body;

  auto tls = Do({"GET", secure.BaseUrl() + "/", {}, {}}, o);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ("tunnelled", tls->body);

  DialOptions d;
  d.transport = viaProxy();
  auto ws = Dial(plain.BaseUrl(true) + "/ws", d);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText("hi").ok());
  auto m = (*ws)->Read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ("echo:hi", m->data);

  const std::string l = log();
  EXPECT_NE(std::string::npos, l.find("CONNECT")) << l;
}

}  // namespace
}  // namespace vesk::net
