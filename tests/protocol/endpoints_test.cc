#include "protocol/endpoints.h"

#include <gtest/gtest.h>

namespace vesk::protocol {
namespace {

TEST(Escaping, QueryAndPathRules) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("web 1/x?&=+%\xC3\xA9"), "web+1%2Fx%3F%26%3D%2B%25%C3%A9");
  EXPECT_EQ(PathEscape("a-b.c_d~$&+=:@"), "a-b.c_d~$&+=:@");
  EXPECT_EQ(PathEscape("a/b c?#%\xFF"), "a%2Fb%20c%3F%23%25%FF");
}

TEST(Escaping, FormEncodeSortsKeys) {
  EXPECT_EQ(FormEncode({{"org", "ops"}, {"name", "web-01"}}), "name=web-01&org=ops");
  EXPECT_EQ(FormEncode({{"org", "a b&c"}}), "org=a+b%26c");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(Endpoints, RequestAndPageURLsDropTrailingSlashes) {
  EXPECT_EQ(RequestURL("https://cp.example//", kPathPairStart), "https://cp.example/v1/pair/start");
  EXPECT_EQ(RequestURL("https://cp.example/prefix/", kPathMachines),
            "https://cp.example/prefix/v1/machines");
  EXPECT_EQ(PairPageURL("https://cp/", "tok", "name=web-01&org=ops"),
            "https://cp/pair/tok?name=web-01&org=ops");
  EXPECT_EQ(PairPageURL("https://cp", "tok", ""), "https://cp/pair/tok");
  EXPECT_EQ(MachineE2EPubPath("org-web 1/x"), "/v1/machines/org-web%201%2Fx/e2epub");
}

TEST(Endpoints, AgentWebSocketAddress) {
  const struct {
    const char* server;
    const char* want;
  } kCases[] = {
      {"https://cp.example", "wss://cp.example/v1/agent/ws?name=org-m+1"},
      {"https://cp.example/", "wss://cp.example//v1/agent/ws?name=org-m+1"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/agent/ws?name=org-m+1"},
      {"cp.example", "wss://cp.example/v1/agent/ws?name=org-m+1"},
      {"http://", "wss://http:///v1/agent/ws?name=org-m+1"},    // shorter than 8
      {"https://", "wss://https:///v1/agent/ws?name=org-m+1"},  // exactly 8
      {"http://x", "ws://x/v1/agent/ws?name=org-m+1"},
      {"HTTPS://cp", "wss://HTTPS://cp/v1/agent/ws?name=org-m+1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(AgentWSURL(c.server, "org-m 1"), c.want);
  }
}

TEST(Endpoints, ConsoleStreamAndAudit) {
  EXPECT_EQ(ConsoleStreamURL("https://cp/", "o-m"), "wss://cp/v1/console/stream?machine=o-m");
  EXPECT_EQ(ConsoleStreamURL("http://cp", "o m"), "ws://cp/v1/console/stream?machine=o+m");
  EXPECT_EQ(ConsoleStreamURL("cp.example//", "x"), "wss://cp.example/v1/console/stream?machine=x");
  EXPECT_EQ(WSURLFrom("HTTP://cp"), "wss://HTTP://cp");
  EXPECT_EQ(AuditPath(50, "*"), "/v1/audit?limit=50");
  EXPECT_EQ(AuditPath(0, ""), "/v1/audit?limit=0");
  EXPECT_EQ(AuditPath(-3, "o m&x"), "/v1/audit?limit=-3&machine=o+m%26x");
}

}  // namespace
}  // namespace vesk::protocol
