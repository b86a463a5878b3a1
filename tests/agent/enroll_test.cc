#include "agent/detail/enroll.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "agent/state.h"
#include "crypto/crypto.h"
#include "fixture/scripted_control_plane.h"
#include "fixture/temp_dir.h"
#include "json/json.h"
#include "net/server.h"
#include "platform/host.h"
#include "protocol/records.h"
#include "support/test_pki.h"
#include "util/codec.h"
#include "util/format.h"

namespace vesk::agent::detail {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedControlPlane;

const char* kStart = "/v1/pair/start";
const char* kStatus = "/v1/pair/status";
const char* kClaim = "/v1/pair/claim";
const char* kAPIKey = "/v1/register/apikey";

const std::string kWarning =
    "\n*** WARNING: this control plane uses plain "
    "http \xE2\x80\x94 enrollment credentials and "
    "ALL commands will be unencrypted on the wire. "
    "Use an https:// control plane for anything "
    "real. ***\n";

net::ServerResponse Json(int status, std::string body) {
  return ScriptedControlPlane::Json(status, std::move(body));
}

// Hooks with captured output, no proxy and a fake monotonic clock that the
// poll pauses advance.
struct FakeWorld {
  std::string out;
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::nanoseconds> pauses;

  EnrollHooks hooks() {
    EnrollHooks h;
    h.out = [this](std::string_view s) { out += s; };
    h.now = [this] { return t; };
    h.sleep = [this](std::chrono::nanoseconds d) {
      pauses.push_back(d);
      t += d;
    };
    h.transport.proxy = net::ProxyConfig{};
    return h;
  }
};

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = NewIdentity();
    ASSERT_TRUE(id.ok());
    id_ = std::move(*id);
    auto e2e = e2e::GenerateKeyPair();
    ASSERT_TRUE(e2e.ok());
    e2e_ = std::move(*e2e);
    cp_.Script(kStart, {Json(200, R"({"pair_id":"p1","token":"tok-123","code":"ABCD-EFGH-JKLM",)"
                                  R"("expires":"2030-01-01T00:00:00Z"})")});
    cp_.Script(kStatus, {Json(200, R"({"state":"approved"})")});
    cp_.Script(kClaim, {Json(200, R"({"ok":"yes","machine":"acme-web-1","server_key":"ab12"})")});
    cp_.Script(kAPIKey, {Json(200, R"({"ok":"1","machine":"acme-db-2","server_key":"cd34"})")});
    ASSERT_TRUE(cp_.Start().ok());
  }

  util::Result<Config> pair(const std::string& server, const std::string& org,
                            bool temporary = false) {
    return RegisterQRCore(server, org, id_, e2e_, temporary, world_.hooks());
  }

  Identity id_;
  e2e::KeyPair e2e_;
  FakeWorld world_;
  ScriptedControlPlane cp_;
};

std::string member(const std::string& body, const char* key) {
  std::string v;
  EXPECT_TRUE(json::Decode(body, {{key, &v}}).ok()) << body;
  return v;
}

TEST_F(EnrollTest, PairingWithTrailingSlashes) {
  const std::string server = cp_.BaseUrl() + "//";
  auto cfg = pair(server, " Ops ");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(server, cfg->Server);
  EXPECT_EQ("acme-web-1", cfg->Name);
  EXPECT_EQ("ab12", cfg->ServerKey);

  // Exactly one request each, on paths without a doubled slash.
  EXPECT_EQ((std::vector<std::string>{kStart, kStatus, kClaim}), cp_.Paths());
  const auto start = cp_.Calls(kStart).at(0);
  EXPECT_EQ("POST", start.method);
  EXPECT_EQ("application/json", start.content_type);
  const std::string host = Hostname();
  protocol::PairStartReq sent;
  ASSERT_TRUE(protocol::Unmarshal(start.body, &sent).ok());
  EXPECT_EQ(id_.PubHex, sent.PubKey);
  EXPECT_EQ(e2e::PublicKeyHex(e2e_), sent.PubE2E);
  EXPECT_EQ(host, sent.Hostname);
  EXPECT_EQ(platform::OSName(), sent.OS);
  EXPECT_EQ(platform::ArchName(), sent.Arch);
  EXPECT_EQ("v0.6.2", sent.AgentVer);
  EXPECT_EQ(R"({"token":"tok-123"})", cp_.Calls(kStatus).at(0).body);

  // The claim: empty name present, no temporary member, a signature over
  // exactly "vesk-pair-claim|" + token.
  const std::string claim = cp_.Calls(kClaim).at(0).body;
  EXPECT_NE(std::string::npos, claim.find(R"("name":"")")) << claim;
  EXPECT_EQ(std::string::npos, claim.find("temporary")) << claim;
  EXPECT_EQ(id_.PubHex, member(claim, "pub_key"));
  EXPECT_EQ(e2e::PublicKeyHex(e2e_), member(claim, "pub_e2e"));
  EXPECT_EQ("tok-123", member(claim, "token"));
  const std::string auth = member(claim, "auth");
  ASSERT_EQ(91u, auth.size());
  EXPECT_EQ("v1 ", auth.substr(0, 3));
  EXPECT_EQ("==", auth.substr(89));
  auto sig = util::Base64Decode(auth.substr(3));
  ASSERT_TRUE(sig.has_value());
  auto pub = util::HexDecode(id_.PubHex);
  EXPECT_TRUE(crypto::Ed25519Verify(*pub, "vesk-pair-claim|tok-123", *sig));
  EXPECT_FALSE(crypto::Ed25519Verify(*pub, "vesk-pair-claim|tok-123\n", *sig));

  // The phone URL has one slash before pair/ and the prefilled query; the
  // banner shows the URL and the org prefix as entered.
  const std::string part = SuggestMachinePart(host);
  const std::string url =
      cp_.BaseUrl() + "/pair/tok-123?" + (part.empty() ? "" : "name=" + part + "&") + "org=ops";
  const std::string& out = world_.out;
  EXPECT_EQ(0u, out.find(kWarning + std::string(58, '=') + "\nvesk agent enrollment\n  server:   " +
                         server + "\n  hostname: " + host + " (" + platform::OSName() + "/" +
                         platform::ArchName() +
                         ")  agent v0.6.2\n\n"
                         "  1. Scan this QR with your phone (or open the URL):\n\n"))
      << out;
  const std::string tail =
      "\n     " + url +
      "\n  2. On the phone page, TYPE this machine's challenge code\n"
      "     (the page never shows it \xE2\x80\x94 read it here):  "
      "\x1B[1mABCD-EFGH-JKLM\x1B[0m\n"
      "     Its dashes are optional; the 12 characters are what matter.\n"
      "  3. Approve. The page arrives with the org and a machine name\n"
      "     already filled in ( Ops -<hostname>); edit either if it is wrong.\n"
      "\n"
      "Waiting for approval (this pairing expires in ~10 minutes; 5 wrong code "
      "attempts expire "
      "it)...\n" +
      std::string(58, '=') + "\nEnrolled as machine \"acme-web-1\" (server key pinned).\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
  EXPECT_TRUE(world_.pauses.empty());
}

TEST_F(EnrollTest, TemporaryClaimSaysSo) {
  ASSERT_TRUE(pair(cp_.BaseUrl(), "acme", true).ok());
  EXPECT_NE(std::string::npos, cp_.Calls(kClaim).at(0).body.find(R"("temporary":true)"));
}

TEST_F(EnrollTest, PollsAtOnceThenEveryTwoSecondsUntilApproved) {
  cp_.Script(kStatus, {Json(200, R"({"state":"pending"})"), Json(200, R"({})"),
                       Json(200, R"({"state":"Approved"})"), Json(200, R"({"state":"approved"})")});
  ASSERT_TRUE(pair(cp_.BaseUrl(), "acme").ok());
  EXPECT_EQ(4u, cp_.Calls(kStatus).size());
  EXPECT_EQ((std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}), world_.pauses);
}

TEST_F(EnrollTest, GivesUpAfterElevenMinutes) {
  cp_.Script(kStatus, {Json(200, R"({"state":"pending"})")});
  auto cfg = pair(cp_.BaseUrl(), "acme");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ("pairing expired before approval \xE2\x80\x94 run `vesk register` again",
            cfg.error().message());
  // Polls at 0, 2, ..., 660 s; at 662 s the deadline has passed.
  EXPECT_EQ(331u, cp_.Calls(kStatus).size());
  EXPECT_TRUE(cp_.Calls(kClaim).empty());
}

TEST_F(EnrollTest, PairingFailures) {
  const std::string big = R"({"state":")" + std::string(1u << 20, 'x') + R"("})";
  const struct {
    const char* name;
    const char* path;
    net::ServerResponse answer;
    std::string error;
    bool claimed;
  } kCases[] = {
      {"start refused with a reason", kStart, Json(400, R"({"error":"org unknown"})"),
       "pair start: server: org unknown", false},
      {"start refused without one", kStart, Json(500, ""), "pair start: server returned 500",
       false},
      {"start redirected",
       kStart,
       {302, {{"Location", "/elsewhere"}}, ""},
       "pair start: server returned 302",
       false},
      {"start answer not JSON", kStart, Json(200, "<html>"),
       "pair start: invalid character '<' looking for beginning of value", false},
      {"a proxy's 502 on a poll", kStatus, Json(502, ""), "pair status: server returned 502",
       false},
      {"answer over 1 MiB cut before decoding", kStatus, Json(200, big),
       "pair status: unexpected end of JSON input", false},
      {"denied", kStatus, Json(200, R"({"state":"denied"})"),
       "pairing denied on the phone \xE2\x80\x94 run `vesk register` again", false},
      {"expired", kStatus, Json(200, R"({"state":"expired"})"),
       "pairing expired (or too many wrong code attempts) \xE2\x80\x94 run "
       "`vesk register` again",
       false},
      {"claim refused with a reason", kClaim, Json(400, R"({"error":"bad signature"})"),
       "pair claim: server: bad signature", true},
      {"claim refused without one", kClaim, Json(500, ""), "pair claim: server returned 500", true},
      {"claim error member not text", kClaim, Json(403, R"({"error":7})"),
       "pair claim: server returned 403", true},
      {"claim answer with ok not a string", kClaim, Json(200, R"({"ok":true,"machine":"m"})"),
       "pair claim: cannot decode bool into text field \"ok\"", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedControlPlane cp;
    cp.Script(kStart, {Json(200, R"({"token":"t","code":"c"})")});
    cp.Script(kStatus, {Json(200, R"({"state":"approved"})")});
    cp.Script(kClaim, {Json(200, R"({"ok":"yes","machine":"m"})")});
    cp.Script(c.path, {c.answer});
    ASSERT_TRUE(cp.Start().ok());
    FakeWorld world;
    auto cfg = RegisterQRCore(cp.BaseUrl(), "acme", id_, e2e_, false, world.hooks());
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(c.error, cfg.error().message());
    EXPECT_EQ(c.claimed, !cp.Calls(kClaim).empty());
    // Nothing after a failed start: no banner.
    if (std::string(c.path) == kStart) {
      EXPECT_EQ(kWarning, world.out);
    }
  }
}

TEST_F(EnrollTest, AHangingControlPlaneTimesOut) {
  cp_.Hang(kStatus);
  EnrollHooks hooks = world_.hooks();
  hooks.request_timeout = 1s;
  auto cfg = RegisterQRCore(cp_.BaseUrl(), "acme", id_, e2e_, false, hooks);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(util::Is(cfg.error(), net::ErrTimeout)) << cfg.error().message();
  EXPECT_EQ(0u,
            cfg.error().message().find("pair status: POST " + cp_.BaseUrl() + "/v1/pair/status: "))
      << cfg.error().message();
  cp_.Release();
}

TEST_F(EnrollTest, APIKey) {
  const std::string server = cp_.BaseUrl() + "/";
  auto cfg = RegisterAPIKeyCore(server, "enr-KEY", "acme-db-2", "ignored", id_, e2e_, false,
                                world_.hooks());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(server, cfg->Server);
  EXPECT_EQ("acme-db-2", cfg->Name);
  EXPECT_EQ("cd34", cfg->ServerKey);
  EXPECT_EQ(kWarning + "Enrolled as machine \"acme-db-2\" via API key.\n", world_.out);
  ASSERT_EQ((std::vector<std::string>{kAPIKey}), cp_.Paths());
  protocol::RegisterAPIKeyReq sent;
  const std::string body = cp_.Calls(kAPIKey).at(0).body;
  ASSERT_TRUE(protocol::Unmarshal(body, &sent).ok());
  EXPECT_EQ("enr-KEY", sent.APIKey);
  EXPECT_EQ(id_.PubHex, sent.PubKey);
  EXPECT_EQ(e2e::PublicKeyHex(e2e_), sent.PubE2E);
  EXPECT_EQ("acme-db-2", sent.Name);
  EXPECT_EQ(Hostname(), sent.Hostname);
  EXPECT_EQ(platform::OSName(), sent.OS);
  EXPECT_EQ(platform::ArchName(), sent.Arch);
  EXPECT_EQ("v0.6.2", sent.AgentVer);
  EXPECT_EQ(std::string::npos, body.find("temporary"));

  // Errors come back unwrapped.
  cp_.Script(kAPIKey, {Json(401, R"({"error":"api key is not enroll-scoped"})")});
  auto refused = RegisterAPIKeyCore(server, "k", "n", "", id_, e2e_, false, world_.hooks());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("server: api key is not enroll-scoped", refused.error().message());
}

TEST(EnrollTls, APIKeyOverHttpsNeedsATrustedCertificate) {
  const auto pki = testsupport::MakeTestPki();
  net::ServerOptions options;
  options.tls = {pki.cert_pem, pki.key_pem};
  ScriptedControlPlane cp(options);
  cp.Script(kAPIKey, {Json(200, R"({"ok":"1","machine":"acme-x","server_key":""})")});
  ASSERT_TRUE(cp.Start().ok());
  auto id = NewIdentity();
  auto e2e = e2e::GenerateKeyPair();
  ASSERT_TRUE(id.ok() && e2e.ok());

  FakeWorld world;
  EnrollHooks hooks = world.hooks();
  auto untrusted = RegisterAPIKeyCore(cp.BaseUrl(), "k", "acme-x", "", *id, *e2e, false, hooks);
  EXPECT_FALSE(untrusted.ok());
  EXPECT_TRUE(cp.Calls(kAPIKey).empty());

  hooks.transport.extra_ca_pem = pki.ca_pem;
  auto cfg = RegisterAPIKeyCore(cp.BaseUrl(), "k", "acme-x", "", *id, *e2e, false, hooks);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ("acme-x", cfg->Name);
  EXPECT_EQ("", cfg->ServerKey);
  EXPECT_EQ("Enrolled as machine \"acme-x\" via API key.\n",
            world.out);  // no warning
}

TEST(EnrollText, InsecureServerWarning) {
  EXPECT_EQ(kWarning, InsecureServerWarning("http://cp:8080"));
  for (const char* url : {"HTTP://cp", "https://cp", "cp", "", "http:/cp"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ("", InsecureServerWarning(url));
  }
}

TEST(EnrollText, SuggestMachinePart) {
  const struct {
    std::string host, part;
  } kCases[] = {
      {"WEB-01.CORP", "web-01"},
      {" My_PC  2 ", "my-pc-2"},
      {"\xC3\x84rger", "rger"},
      {"---", ""},
      {"", ""},
      {"a\xFF\xFE"
       "b",
       "a-b"},
      {"caf\xC3\xA9-bar", "caf-bar"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(47, 'x') + "-yz", std::string(47, 'x')},
      {"-lead.trail.", "lead"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.part, SuggestMachinePart(c.host));
  }
}

TEST(EnrollText, PairPrefill) {
  EXPECT_EQ("name=web-01&org=ops", PairPrefill(" Ops ", "WEB-01.CORP"));
  EXPECT_EQ("org=a+b%26c", PairPrefill("A b&C", "..."));
  EXPECT_EQ("name=h", PairPrefill("  ", "h"));
  EXPECT_EQ("", PairPrefill("", "!!!"));
}

TEST(EnrollQR, RendersTwoRowsPerLine) {
  // Rows: light/dark pairs give each glyph; the odd last row stands alone.
  const std::vector<std::vector<bool>> m = {
      {false, true, false, true},
      {false, true, true, false},
      {false, true, false, true},
  };
  EXPECT_EQ(
      "\xE2\x96\x88 \xE2\x96\x80\xE2\x96\x84\n"
      "\xE2\x96\x80 \xE2\x96\x80 \n",
      RenderQR(m));
}

// The error-correction level from the format bits beside the top-left finder
// (0 is M, 1 L, 2 H, 3 Q), in a matrix with a 4-module quiet zone.
int eccLevel(const std::vector<std::vector<bool>>& m) {
  auto at = [&](int x, int y) {
    return m[static_cast<std::size_t>(y + 4)][static_cast<std::size_t>(x + 4)];
  };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6;
  bits |= at(8, 8) << 7;
  bits |= at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(EnrollQR, LevelMSmallestVersionWithQuietZone) {
  // "abc" would fit version 1 at level H too: the level stays M.
  auto tiny = QrModules("abc");
  ASSERT_TRUE(tiny.ok());
  ASSERT_EQ(21u + 8u, tiny->size());
  EXPECT_EQ(0, eccLevel(*tiny));
  for (std::size_t i = 0; i < tiny->size(); ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_FALSE((*tiny)[k][i]);
      EXPECT_FALSE((*tiny)[i][k]);
      EXPECT_FALSE((*tiny)[tiny->size() - 1 - k][i]);
      EXPECT_FALSE((*tiny)[i][tiny->size() - 1 - k]);
    }
  }
  // Version 1 at level M holds 14 bytes; 15 need version 2 (25 modules).
  auto v1 = QrModules("abcdefghijklmn");
  auto v2 = QrModules("abcdefghijklmno");
  ASSERT_TRUE(v1.ok() && v2.ok());
  EXPECT_EQ(21u + 8u, v1->size());
  EXPECT_EQ(25u + 8u, v2->size());
  EXPECT_EQ(0, eccLevel(*v2));

  auto too_long = QrModules(std::string(3000, '~'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(0u, too_long.error().message().find("Data length = ")) << too_long.error().message();
}

// The banner's QR text turned back into modules and drawn as an image with
// dark modules black on white, which a real decoder must read as the URL.
std::string decodeBannerQR(const std::string& banner) {
  const std::string start = "  1. Scan this QR with your phone (or open the URL):\n\n";
  std::size_t pos = banner.find(start);
  EXPECT_NE(std::string::npos, pos);
  pos += start.size();
  const std::size_t end = banner.find("\n\n", pos);
  std::vector<std::vector<bool>> m;
  std::size_t line_start = pos;
  while (line_start <= end) {
    const std::size_t nl = banner.find('\n', line_start);
    const std::string line = banner.substr(line_start, nl - line_start);
    std::vector<bool> top, bottom;
    bool has_bottom = true;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(true), bottom.push_back(true), ++i;
        continue;
      }
      const std::string g = line.substr(i, 3);
      i += 3;
      if (g == "\xE2\x96\x88") {
        top.push_back(false), bottom.push_back(false);
      } else if (g == "\xE2\x96\x80") {
        top.push_back(false), bottom.push_back(true);
      } else if (g == "\xE2\x96\x84") {
        top.push_back(true), bottom.push_back(false);
      } else {
        ADD_FAILURE() << "unexpected glyph in " << line;
        return "";
      }
    }
    m.push_back(top);
    if (nl == end) has_bottom = false;  // the odd last row stands alone
    if (has_bottom) m.push_back(bottom);
    line_start = nl + 1;
  }
  EXPECT_EQ(m.size(), m.at(0).size());
  testing::TempDir dir;
  const std::string pgm = dir / "qr.pgm";
  const std::size_t scale = 4;
  {
    std::ofstream f(pgm, std::ios::binary);
    f << "P5\n" << m[0].size() * scale << " " << m.size() * scale << "\n255\n";
    for (const auto& row : m) {
      for (std::size_t r = 0; r < scale; ++r) {
        for (bool dark : row) f << std::string(scale, dark ? '\0' : '\xFF');
      }
    }
  }
  std::string out;
  FILE* p = ::popen(("zbarimg --quiet --raw " + pgm + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(EnrollTest, BannerQRDecodesToThePhoneURL) {
  if (std::system("command -v zbarimg >/dev/null") != 0) GTEST_SKIP() << "zbarimg not installed";
  for (const std::string org : {"acme", ""}) {
    world_.out.clear();
    ASSERT_TRUE(pair(cp_.BaseUrl(), org).ok());
    const std::string url_line_start = "\n     ";
    const std::size_t at = world_.out.find(url_line_start + cp_.BaseUrl());
    ASSERT_NE(std::string::npos, at);
    const std::size_t url_start = at + url_line_start.size();
    const std::string url =
        world_.out.substr(url_start, world_.out.find('\n', url_start) - url_start);
    EXPECT_EQ(url + "\n", decodeBannerQR(world_.out));
  }
}

}  // namespace
}  // namespace vesk::agent::detail
