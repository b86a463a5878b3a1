#include "console/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "console/exec.h"
#include "console/listing.h"
#include "fixture/capture.h"
#include "fixture/control_plane.h"
#include "fixture/temp_dir.h"
#include "util/format.h"

namespace vesk::console {
namespace {

using testing::CaptureFd;
using testing::ControlPlane;
using testing::ScopedEnv;
using testing::TempDir;

ClientOptions direct(const ControlPlane& cp) {
  ClientOptions o;
  o.transport.proxy = net::ProxyConfig{};
  o.transport.extra_ca_pem = cp.CaPem();
  return o;
}

class ApiClient : public ::testing::TestWithParam<bool> {
 protected:
  Client client(std::string suffix = "") {
    return Client(Config{cp_.Url() + suffix, "k-123"}, direct(cp_));
  }
  TempDir state_;
  ScopedEnv env_{"VESK_STATE_DIR", state_.path()};
  ControlPlane cp_{GetParam()};
};

TEST_P(ApiClient, BuildsEachRequestOnAConnectionOfItsOwn) {
  cp_.On("GET /v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, "{}"};
  });
  cp_.On("POST /v1/exec", [](const net::ServerRequest&) {
    return net::ServerResponse{204, {}, ""};
  });
  cp_.On("GET /prefix/v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, "prefixed"};
  });
  EXPECT_EQ("{}", client("///").Do("GET", "/v1/machines").value());
  EXPECT_EQ("", client().Do("POST", "/v1/exec", std::string("{\"a\":1}")).value());
  EXPECT_EQ("prefixed", client("/prefix/").Do("GET", "/v1/machines").value());

  auto reqs = cp_.Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("/v1/machines", reqs[0].target);
  EXPECT_EQ("/prefix/v1/machines", reqs[2].target);
  for (const auto& r : reqs) {
    EXPECT_EQ("Bearer k-123", r.authorization);
    EXPECT_EQ("close", r.connection);
  }
  EXPECT_EQ("", reqs[0].content_type);
  EXPECT_EQ("application/json", reqs[1].content_type);
  EXPECT_EQ("{\"a\":1}", reqs[1].body);
  EXPECT_NE(reqs[0].remote, reqs[1].remote);
}

TEST_P(ApiClient, UnsuccessfulAnswersBecomeApiErrors) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } kCases[] = {
      {"202 with a success body", 202, R"({"exit_code":0,"stdout":"x"})", "server returned 202"},
      {"pending approval", 202, R"({"status":"pending_approval","reason":"needs a human"})",
       "pending approval: needs a human"},
      {"pending approval without reason", 202, R"({"status":"pending_approval"})",
       "pending approval: "},
      {"error wins over pending", 202, R"({"error":"held","status":"pending_approval"})", "held"},
      {"empty 202", 202, "", "server returned 202"},
      {"500 not json", 500, "<html>oops</html>", "server returned 500"},
      {"500 wrong member types", 500, R"({"error":7})", "server returned 500"},
      {"403 with error", 403, R"({"error":"sealed commands are off"})", "sealed commands are off"},
      {"redirect with a body is not followed", 307, "", "server returned 307"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cp_.On("POST /v1/exec", [&](const net::ServerRequest&) {
      return net::ServerResponse{c.status, {{"Location", "/v1/other"}}, c.body};
    });
    auto r = client().Do("POST", "/v1/exec", std::string("{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(c.want, r.error().message());
    auto api = AsApiError(util::Wrap(r.error(), "outer"));
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(c.status, api->Status);
    EXPECT_EQ(c.want, api->Msg);
  }
  EXPECT_EQ(0u, cp_.Requests("GET /v1/other").size());
  EXPECT_FALSE(AsApiError(util::Error::New("plain")).has_value());
}

TEST_P(ApiClient, TransportFailuresKeepTheirText) {
  Client c(Config{cp_.Url(), "k"}, direct(cp_));
  cp_.Stop();
  auto r = c.Do("GET", "/v1/machines");
  ASSERT_FALSE(r);
  EXPECT_FALSE(AsApiError(r.error()).has_value());
  EXPECT_EQ(0u, r.error().message().find("GET " + cp_.Url() + "/v1/machines: "))
      << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ApiClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(ApiClientCap, AnswersOf128MiBAreRefused) {
  TempDir state;
  ScopedEnv env("VESK_STATE_DIR", state.path());
  ControlPlane cp(false);
  for (std::size_t size : {kMaxAnswer - 1, kMaxAnswer}) {
    SCOPED_TRACE(size);
    cp.On("GET /v1/machines", [size](const net::ServerRequest&) {
      return net::ServerResponse{200, {}, std::string(size, ' ')};
    });
    auto r = Client(Config{cp.Url(), "k"}, direct(cp)).Do("GET", "/v1/machines");
    if (size < kMaxAnswer) {
      ASSERT_TRUE(r);
      EXPECT_EQ(size, r->size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ("server response exceeded 128 MiB", r.error().message());
    }
  }
}

// Answers one connection with exactly `answer` (whatever it declares) and
// closes it.
class RawServer {
 public:
  explicit RawServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~RawServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ApiClientEdges, AnAnswerCutShortIsUsedAsFarAsItArrived) {
  TempDir state;
  ScopedEnv env("VESK_STATE_DIR", state.path());
  ClientOptions o;
  o.transport.proxy = net::ProxyConfig{};
  {
    RawServer cut(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"error\":\"cut");
    auto r = Client(Config{cut.Url(), "k"}, o).Do("GET", "/v1/machines");
    ASSERT_FALSE(r);
    EXPECT_EQ("server returned 500", r.error().message());
  }
  {
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"machines\":[");
    auto r = ListMachines(Client(Config{cut.Url(), "k"}, o));
    ASSERT_FALSE(r);
    EXPECT_EQ("unexpected end of JSON input", r.error().message());
  }
}

TEST(ApiClientEdges, ASlowSealedAnswerIsNeverResentInPlaintext) {
  TempDir state;
  ScopedEnv env("VESK_STATE_DIR", state.path());
  ControlPlane cp(false);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  cp.On("POST /v1/exec", [&](const net::ServerRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return net::ServerResponse{200, {}, "{}"};
  });
  ClientOptions o = direct(cp);
  o.timeout = std::chrono::milliseconds(1000);
  ExecRequest req;
  req.machine = "m";
  req.command = "reboot";
  CaptureFd out(1), err(2);
  auto [status, handled] = SealedExec(Client(Config{cp.Url(), "k"}, o), req, std::string(64, 'c'));
  const std::string said = err.Take();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(handled);
  EXPECT_EQ(3, status);
  EXPECT_EQ(0u,
            said.find("vesk: the sealed reply did not come back: POST " + cp.Url() + "/v1/exec: "))
      << said;
  EXPECT_NE(std::string::npos, said.find("i/o timeout\nvesk: not retrying in plaintext")) << said;
  EXPECT_EQ(1u, cp.Requests("POST /v1/exec").size());
}

}  // namespace
}  // namespace vesk::console
