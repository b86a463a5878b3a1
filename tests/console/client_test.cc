#include "console/client.h"

#include <gtest/gtest.h>

#include "fixture/control_plane.h"
#include "fixture/temp_dir.h"
#include "util/format.h"

namespace vesk::console {
namespace {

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
  EXPECT_EQ(0u, r.error().message().find("GET " + cp_.Url() + "/v1/machines: ")) << r.error().message();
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

}  // namespace
}  // namespace vesk::console
