#include "console/listing.h"

#include <gtest/gtest.h>

#include "fixture/capture.h"
#include "fixture/control_plane.h"
#include "fixture/temp_dir.h"

namespace vesk::console {
namespace {

using testing::CaptureFd;
using testing::ControlPlane;
using testing::ScopedEnv;
using testing::TempDir;

class Listing : public ::testing::Test {
 protected:
  Client client() {
    ClientOptions o;
    o.transport.proxy = net::ProxyConfig{};
    return Client(Config{cp_.Url(), "k"}, o);
  }
  TempDir state_;
  ScopedEnv env_{"VESK_STATE_DIR", state_.path()};
  ControlPlane cp_{false};
};

TEST_F(Listing, FleetTable) {
  cp_.On("GET /v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, R"({"machines":[
      {"name":"acme-web1","hostname":"web1","os":"linux","arch":"amd64","online":true,
       "agent_version":"v0.6.2","e2e":"off","blocked":true,"created_at":"x","extra":[1]},
      {"name":"acme-a-very-long-machine-name","hostname":"h\u001b[2J","os":"windows","arch":"amd64",
       "online":true,"e2e":"required"},
      {"name":"\u00e9t\u00e9","online":false}]})"};
  });
  auto machines = ListMachines(client());
  ASSERT_TRUE(machines) << machines.error().message();
  CaptureFd terminal(1, CaptureFd::kTerminal);
  const std::string table = FleetTable(*machines);
  terminal.Take();
  EXPECT_EQ(
      "NAME                 STATE    OS/ARCH    HOSTNAME           E2E      AGENT\n"
      "acme-web1            blocked  linux/amd64 web1               e2e=off  v0.6.2\n"
      "acme-a-very-long-machine-name online   windows/amd64 h^[[2J             e2e=on   \n"
      "\xC3\xA9t\xC3\xA9                  offline  /                             e2e=on   \n",
      table);
  EXPECT_EQ("no machines enrolled\n", FleetTable({}));

  cp_.On("GET /v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, R"({"machines":{"a":1}})"};
  });
  EXPECT_FALSE(ListMachines(client()));
}

TEST_F(Listing, AuditQueryAndLines) {
  cp_.On("GET /v1/audit", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, R"({"entries":[
      {"ts":"2026-12-14T09:05:03Z","machine":"acme-web1","command":"ls\nrm -rf /tmp/x","source":"console","exit_code":0},
      {"ts":"T2","machine":"m","command":"sleep 1","source":"api","exit_code":null},
      {"ts":"T3","machine":"m","command":"x","source":"a-source-name-longer-than-24","exit_code":123456}]})"};
  });
  CaptureFd out(1), err(2);
  EXPECT_EQ(0, Audit(client(), "a b&c", 20));
  EXPECT_EQ(0, Audit(client(), "*", 50));
  EXPECT_EQ(0, Audit(client(), "", -3));
  const std::string printed = out.Take();
  EXPECT_EQ("", err.Take());
  const std::string lines =
      "2026-12-14T09:05:03Z  acme-web1        exit=0    src=console                  ls "
      "\xE2\x8F\x8E "
      "rm -rf /tmp/x\n"
      "T2  m                exit=-    src=api                      sleep 1\n"
      "T3  m                exit=123456 src=a-source-name-longer-than-24 x\n";
  EXPECT_EQ(lines + lines + lines, printed);
  auto reqs = cp_.Requests("GET /v1/audit");
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("/v1/audit?limit=20&machine=a+b%26c", reqs[0].target);
  EXPECT_EQ("/v1/audit?limit=50", reqs[1].target);
  EXPECT_EQ("/v1/audit?limit=-3", reqs[2].target);

  cp_.On("GET /v1/audit", [](const net::ServerRequest&) {
    return net::ServerResponse{401, {}, R"({"error":"bad key"})"};
  });
  CaptureFd out2(1), err2(2);
  EXPECT_EQ(3, Audit(client(), "*", 50));
  EXPECT_EQ("", out2.Take());
  EXPECT_EQ("vesk: bad key\n", err2.Take());
}

TEST(OneLine, CutsAt117CodePoints) {
  const std::string e = "\xC3\xA9";
  std::string s117, s118;
  for (int i = 0; i < 117; ++i) s117 += e;
  s118 = s117 + "x";
  EXPECT_EQ(s117, OneLine(s117));
  EXPECT_EQ(s117 + "...", OneLine(s118));
  EXPECT_EQ("a \xE2\x8F\x8E b\r", OneLine("a\nb\r"));
  // Cut text keeps no broken UTF-8.
  std::string bad = std::string(116, 'a') + "\xff\xfe" + "zz";
  EXPECT_EQ(std::string(116, 'a') + "\xEF\xBF\xBD...", OneLine(bad));
}

}  // namespace
}  // namespace vesk::console
