// The operator pages of vesk-server, driven over HTTP as a browser would
// (cookies kept, forms posted), against the real server process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fixture/server_process.h"
#include "fixture/temp_dir.h"
#include "json/json.h"
#include "net/http.h"
#include "pages.h"
#include "store.h"
#include "support/test_pki.h"
#include "util/codec.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A cookie-keeping HTTP client.
struct Browser {
  std::string base, ca;
  std::map<std::string, std::string> cookies;
  std::vector<std::string> set_cookies;  // of the last answer

  net::Response Send(const std::string& method, const std::string& path,
                     const std::string& form = "") {
    net::Request req;
    req.method = method;
    req.url = base + path;
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) req.headers.push_back({"Cookie", jar});
    if (method == "POST") {
      req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      req.body = form;
    }
    net::RequestOptions o;
    o.transport.proxy = net::ProxyConfig{};
    o.transport.extra_ca_pem = ca;
    o.timeout = 120s;
    o.follow_redirects = false;
    auto res = Do(req, o);
    EXPECT_TRUE(res.ok()) << res.error().message();
    if (!res.ok()) return {};
    set_cookies.clear();
    for (const auto& h : res->headers) {
      if (h.name != "Set-Cookie") continue;
      set_cookies.push_back(h.value);
      const std::string pair = h.value.substr(0, h.value.find(';'));
      const std::size_t eq = pair.find('=');
      if (h.value.find("Max-Age=0") != std::string::npos) {
        cookies.erase(pair.substr(0, eq));
      } else {
        cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
    }
    return *res;
  }
  net::Response Get(const std::string& path) { return Send("GET", path); }
  net::Response Post(const std::string& path, const std::string& form) {
    return Send("POST", path, form);
  }

  // Loads the sign-in form and posts the key with the form's token.
  net::Response SignIn(const std::string& key) {
    net::Response form = Get("/ui/login");
    return Post("/ui/login", "csrf=" + Hidden(form.body, "csrf") + "&key=" + key);
  }

  // The value of the first hidden input with this name.
  static std::string Hidden(const std::string& html, const std::string& name) {
    const std::string marker = "name=\"" + name + "\" value=\"";
    const std::size_t at = html.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    return html.substr(from, html.find('"', from) - from);
  }
};

std::string header(const net::Response& r, std::string_view name) {
  const std::string* h = net::FindHeader(r.headers, name);
  return h ? *h : "";
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HtmlText, ShowsOutsideTextAsVisibleTextAndNothingElse) {
  const struct {
    const char* name;
    std::string in, text, escaped;
  } kCases[] = {
      {"markup", "<b a='1'>&\"", "&lt;b a=&#39;1&#39;&gt;&amp;&quot;",
       "&lt;b a=&#39;1&#39;&gt;&amp;&quot;"},
      {"plain and accented", "h\xC3\xA9te-1", "h\xC3\xA9te-1", "h\xC3\xA9te-1"},
      {"control characters", "a\x01\x1b[0m\x7F", "a\\x01\\x1b[0m\\x7f",
       "a\xEF\xBF\xBD\xEF\xBF\xBD[0m\xEF\xBF\xBD"},
      {"tab and line feed", "a\tb\n", "a\\x09b\\x0a", "a\tb\n"},
      {"not UTF-8", "a\xff\xC3", "a\\xff\\xc3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"right-to-left override", "abc\xE2\x80\xAEtxt", "abc\\u202etxt", "abc\xE2\x80\xAEtxt"},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       "a\\u00a0b",
       "a\xC2\xA0"
       "b"},
      {"beyond the BMP, invisible", "\xF3\xA0\x80\x81", "\\U000e0001", "\xF3\xA0\x80\x81"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, server::HtmlText(c.in));
    EXPECT_EQ(c.escaped, server::HtmlEscape(c.in));
  }
}

TEST(WebSessions, EndAtTheirExpiryOrSignOut) {
  testing::TempDir dir;
  auto store = server::Store::Open(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  const std::int64_t now = server::NowUnix();
  ASSERT_TRUE((*store)->AddSession({"live", "boss", "c1", now + 60}).ok());
  ASSERT_TRUE((*store)->AddSession({"old", "boss", "c2", now}).ok());
  auto live = (*store)->GetSession("live", now);
  ASSERT_TRUE(live.ok() && live->has_value());
  EXPECT_EQ("c1", (*live)->csrf);
  EXPECT_FALSE((*store)->GetSession("old", now)->has_value());
  EXPECT_FALSE((*store)->GetSession("live", now + 60)->has_value());
  ASSERT_TRUE((*store)->DeleteSession("live", now).ok());
  EXPECT_FALSE((*store)->GetSession("live", now)->has_value());
}

class WebPages : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(testing::ServerProcessOptions o) {
    server_ = std::make_unique<testing::ServerProcess>(o);
    ASSERT_TRUE(server_->Started()) << server_->Log();
    admin_ = server_->AddApiKey("boss", "admin");
    console_ = server_->AddApiKey("ops", "console");
    enroll_ = server_->AddApiKey("fleet", "enroll");
    ASSERT_FALSE(admin_.empty());
    ASSERT_FALSE(console_.empty());
    ASSERT_FALSE(enroll_.empty());
  }
  Browser browser() { return Browser{server_->BaseUrl(), ca_, {}, {}}; }

  // An API request with a key (the console's or the enrollment's side).
  net::Response api(const std::string& path, const std::string& body, const std::string& key = "") {
    net::Request req;
    req.method = "POST";
    req.url = server_->BaseUrl() + path;
    if (!key.empty()) req.headers.push_back({"Authorization", "Bearer " + key});
    req.body = body;
    net::RequestOptions o;
    o.transport.proxy = net::ProxyConfig{};
    o.transport.extra_ca_pem = ca_;
    o.timeout = 120s;
    auto res = Do(req, o);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::Response{};
  }
  // Enrolls a machine with an API key (no agent connects).
  void enroll(const std::string& name, const std::string& hostname = "h") {
    json::Writer w;
    w.BeginObject();
    w.Text("api_key", enroll_);
    w.Text("pub_key", util::HexEncode(crypto::Sha256(name)));
    w.Text("pub_e2e", std::string(64, 'a'));
    w.Text("name", name);
    w.Text("hostname", hostname);
    w.Text("os", hostname);
    w.Text("arch", "amd64");
    w.Text("agent_version", hostname);
    w.EndObject();
    ASSERT_EQ(200, api("/v1/register/apikey", w.Take()).status);
  }
  // A command the fleet policy holds: gives its approval id.
  std::int64_t held(const std::string& machine, const std::vector<std::string>& argv,
                    const std::string& command = "") {
    json::Writer w;
    w.BeginObject();
    if (command.empty()) {
      w.TextList("argv", argv);
    } else {
      w.Text("command", command);
    }
    w.Text("machine", machine);
    w.EndObject();
    net::Response r = api("/v1/exec", w.Take(), console_);
    EXPECT_EQ(202, r.status) << r.body;
    std::int64_t id = 0;
    (void)json::Decode(r.body, {{"approval_id", &id}});
    return id;
  }
  void holdRmRf() { ASSERT_EQ(0, server_->Admin({"set-policy", "-"}, "deny:rm -rf\n").status); }

  std::unique_ptr<testing::ServerProcess> server_;
  std::string ca_;
  std::string admin_, console_, enroll_;
};

TEST_F(WebPages, SignInTakesOnlyAnAdminKeyAndKeepsAStrictSession) {
  const struct {
    const char* name;
    std::string key;
    int status;
  } kCases[] = {
      {"console scope", console_, 403},
      {"enroll scope", enroll_, 403},
      {"unknown key", "vsk_" + std::string(64, '0'), 401},
      {"empty", "", 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Browser b = browser();
    net::Response r = b.SignIn(c.key);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0u, b.cookies.count("vesk_session"));
    if (!c.key.empty()) {
      EXPECT_EQ(std::string::npos, r.body.find(c.key)) << "key echoed";
    }
    EXPECT_EQ(303, b.Get("/ui/approvals").status);
  }
  // A sign-in posted without the form's own cookie is refused too.
  {
    Browser b = browser();
    net::Response form = b.Get("/ui/login");
    b.cookies.clear();
    EXPECT_EQ(403,
              b.Post("/ui/login", "csrf=" + Browser::Hidden(form.body, "csrf") + "&key=" + admin_)
                  .status);
    EXPECT_EQ(0u, b.cookies.count("vesk_session"));
  }

  Browser b = browser();
  net::Response in = b.SignIn(admin_);
  ASSERT_EQ(303, in.status) << in.body;
  EXPECT_EQ("/ui/approvals", header(in, "Location"));
  EXPECT_EQ(std::string::npos, in.body.find(admin_));
  std::string session;
  for (const auto& c : b.set_cookies) {
    if (c.rfind("vesk_session=", 0) == 0) session = c;
  }
  const std::string token = b.cookies["vesk_session"];
  ASSERT_EQ(64u, token.size()) << session;
  EXPECT_EQ("vesk_session=" + token + "; Path=/ui/; Max-Age=43200; HttpOnly; SameSite=Strict",
            session);

  net::Response page = b.Get("/ui/approvals");
  ASSERT_EQ(200, page.status);
  EXPECT_EQ(std::string::npos, page.body.find(admin_));
  const std::string csp = header(page, "Content-Security-Policy");
  EXPECT_EQ(0u, csp.find("default-src 'none'; style-src 'sha256-")) << csp;
  EXPECT_NE(std::string::npos, csp.find("form-action 'self'"));
  EXPECT_NE(std::string::npos, csp.find("frame-ancestors 'none'"));
  EXPECT_EQ("nosniff", header(page, "X-Content-Type-Options"));
  EXPECT_EQ("no-referrer", header(page, "Referrer-Policy"));
  EXPECT_EQ(std::string::npos, page.body.find("<script"));
  EXPECT_EQ(std::string::npos, page.body.find(" style=\""));

  // The store holds the token's digest, never the token.
  std::string stored;
  for (const char* f : {"/vesk-server.db", "/vesk-server.db-wal"})
    stored += readAll(server_->DataDir() + f);
  EXPECT_EQ(std::string::npos, stored.find(token));
  EXPECT_NE(std::string::npos, stored.find(util::HexEncode(crypto::Sha256(token))));

  // Signing out needs the form's token, then ends the session for good.
  EXPECT_EQ(403, b.Post("/ui/logout", "").status);
  EXPECT_EQ(200, b.Get("/ui/fleet").status);
  const std::string csrf = Browser::Hidden(page.body, "csrf");
  net::Response out = b.Post("/ui/logout", "csrf=" + csrf);
  EXPECT_EQ(303, out.status);
  EXPECT_EQ("/ui/login", header(out, "Location"));
  EXPECT_EQ(0u, b.cookies.count("vesk_session"));
  b.cookies["vesk_session"] = token;  // a copy kept elsewhere
  EXPECT_EQ(303, b.Get("/ui/fleet").status);
  EXPECT_EQ(403, b.Post("/ui/logout", "csrf=" + csrf).status);
}

TEST(WebPagesTls, CookiesAreSecureUnderTls) {
  const testsupport::TestPki pki = testsupport::MakeTestPki({"127.0.0.1"});
  testing::ServerProcess server({pki.cert_pem, pki.key_pem});
  ASSERT_TRUE(server.Started()) << server.Log();
  Browser b{server.BaseUrl(), pki.ca_pem, {}, {}};
  b.Get("/ui/login");
  ASSERT_EQ(1u, b.set_cookies.size());
  EXPECT_NE(std::string::npos, b.set_cookies[0].find("; Secure"));
  ASSERT_EQ(303, b.SignIn(server.AddApiKey("boss", "admin")).status);
  ASSERT_FALSE(b.set_cookies.empty());
  for (const auto& c : b.set_cookies) {
    EXPECT_NE(std::string::npos, c.find("; HttpOnly; SameSite=Strict; Secure")) << c;
  }
  EXPECT_EQ(200, b.Get("/ui/fleet").status);
}

TEST_F(WebPages, AForgedOrMissingCsrfTokenChangesNothing) {
  holdRmRf();
  enroll("ops-web1");
  const std::int64_t id = held("ops-web1", {}, "rm -rf /srv");
  ASSERT_GT(id, 0);
  Browser other = browser();  // another operator's session
  ASSERT_EQ(303, other.SignIn(admin_).status);
  const std::string otherCsrf = Browser::Hidden(other.Get("/ui/fleet").body, "csrf");
  Browser b = browser();
  ASSERT_EQ(303, b.SignIn(admin_).status);
  const std::string csrf = Browser::Hidden(b.Get("/ui/fleet").body, "csrf");
  ASSERT_EQ(64u, csrf.size());
  ASSERT_NE(csrf, otherCsrf);
  const std::string approve = "&id=" + std::to_string(id) + "&decision=approve";
  const std::string revoke = "&machine=ops-web1&action=revoke&confirm=yes";

  const struct {
    const char* name;
    std::string path, form;
    int status;
  } kRefused[] = {
      {"approve without a token", "/ui/approvals", approve.substr(1), 403},
      {"approve with a forged token", "/ui/approvals", "csrf=" + std::string(64, 'a') + approve,
       403},
      {"approve with another session's token", "/ui/approvals", "csrf=" + otherCsrf + approve, 403},
      {"approve with the token twice, one forged", "/ui/approvals",
       "csrf=" + std::string(64, 'a') + "&csrf=" + csrf + approve, 403},
      {"revoke without a token", "/ui/fleet", revoke.substr(1), 403},
      {"revoke with a forged token", "/ui/fleet",
       "csrf=" + csrf.substr(0, 63) + (csrf.back() == '0' ? "1" : "0") + revoke, 403},
      {"revoke not confirmed", "/ui/fleet", "csrf=" + csrf + "&machine=ops-web1&action=revoke",
       400},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, b.Post(c.path, c.form).status);
  }
  Browser signedOut = browser();
  EXPECT_EQ(403, signedOut.Post("/ui/approvals", "csrf=" + csrf + approve).status);
  EXPECT_NE(std::string::npos, server_->Admin({"pending"}).out.find("rm -rf /srv"));
  EXPECT_EQ(std::string::npos, server_->Admin({"machines"}).out.find("revoked"));

  // With the session's own token both go through, and say who did them.
  net::Response ok = b.Post("/ui/approvals", "csrf=" + csrf + approve);
  EXPECT_EQ(303, ok.status);
  EXPECT_EQ("", server_->Admin({"pending"}).out);
  EXPECT_EQ(303, b.Post("/ui/approvals", "csrf=" + csrf + approve).status)
      << "a decided approval is not decided again";
  net::Response page = b.Get(header(ok, "Location"));
  EXPECT_NE(std::string::npos, page.body.find("Approval " + std::to_string(id) + " approved"));
  EXPECT_NE(std::string::npos, page.body.find("boss (web)"));
  EXPECT_EQ(303, b.Post("/ui/fleet", "csrf=" + csrf + revoke).status);
  EXPECT_NE(std::string::npos, server_->Admin({"machines"}).out.find("revoked"));
  // Delete asks first; only the confirmed form deletes.
  net::Response confirm = b.Get("/ui/fleet/confirm?machine=ops-web1&action=delete");
  EXPECT_EQ(200, confirm.status);
  EXPECT_EQ("yes", Browser::Hidden(confirm.body, "confirm"));
  EXPECT_NE(std::string::npos, server_->Admin({"machines"}).out.find("ops-web1"));
  EXPECT_EQ(303, b.Post("/ui/fleet", "csrf=" + csrf +
                                         "&machine=ops-web1&action=delete"
                                         "&confirm=yes")
                     .status);
  EXPECT_EQ(std::string::npos, server_->Admin({"machines"}).out.find("ops-web1"));
  const std::string audit = server_->Admin({"audit"}).out;
  EXPECT_NE(std::string::npos, audit.find("src=approve:boss")) << audit;
  EXPECT_NE(std::string::npos, audit.find("src=revoke:boss")) << audit;
  EXPECT_NE(std::string::npos, audit.find("src=delete:boss")) << audit;
  EXPECT_NE(std::string::npos, audit.find("key=boss")) << audit;
}

TEST_F(WebPages, HostileStringsShowAsText) {
  holdRmRf();
  const std::string hostile =
      "<script>alert(1)</script>\"'&\x01\x1b[31m"
      "\xE2\x80\xAE";  // U+202E turns text around
  enroll("ops-evil", hostile);
  held("ops-evil", {"rm", "-rf", hostile, "a b"});
  held("ops-evil", {}, "rm -rf /x; echo " + hostile + "\n#");
  Browser b = browser();
  ASSERT_EQ(303, b.SignIn(admin_).status);
  for (const char* path :
       {"/ui/approvals", "/ui/fleet", "/ui/audit", "/ui/audit?machine=%3Cscript%3E%22"}) {
    SCOPED_TRACE(path);
    net::Response r = b.Get(path);
    ASSERT_EQ(200, r.status);
    EXPECT_EQ(std::string::npos, r.body.find("<script")) << r.body;
    EXPECT_EQ(std::string::npos, r.body.find('\x01'));
    EXPECT_EQ(std::string::npos, r.body.find('\x1b'));
    EXPECT_EQ(std::string::npos, r.body.find("\xE2\x80\xAE"));
    if (std::string(path) == "/ui/audit?machine=%3Cscript%3E%22") {
      EXPECT_NE(std::string::npos, r.body.find("value=\"&lt;script&gt;&quot;\""));
      continue;
    }
    EXPECT_NE(std::string::npos, r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"));
  }
  // Host facts as visible text; argv one quoted text per argument.
  const std::string fleet = b.Get("/ui/fleet").body;
  EXPECT_NE(std::string::npos, fleet.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"
                                          "\\x01\\x1b[31m\\u202e"))
      << fleet;
  const std::string approvals = b.Get("/ui/approvals").body;
  EXPECT_NE(std::string::npos, approvals.find("<code>&quot;rm&quot;</code> <code>&quot;-rf&quot;"
                                              "</code> <code>&quot;&lt;script&gt;alert(1)&lt;/"
                                              "script&gt;\\&quot;&#39;&amp;\\x01\\x1b[31m\\u202e"
                                              "&quot;</code> <code>&quot;a b&quot;</code>"))
      << approvals;
  EXPECT_NE(std::string::npos, approvals.find("\\n#&quot;</code>"));
}

TEST_F(WebPages, AuditIsNewestFirstFilteredAndPaged) {
  holdRmRf();
  enroll("ops-a");
  enroll("ops-b");
  for (int i = 0; i < 55; ++i) {
    held("ops-a", {}, "rm -rf /a/" + std::to_string(100 + i));
    if (i % 20 == 0) held("ops-b", {}, "rm -rf /b/" + std::to_string(100 + i));
  }
  Browser b = browser();
  ASSERT_EQ(303, b.SignIn(admin_).status);
  const auto cards = [](const std::string& html) { return count(html, "<div class=\"card\">"); };
  // Newest first: /a/154 (the last) before /a/153, on the first page.
  const std::string first = b.Get("/ui/audit").body;
  EXPECT_EQ(50, cards(first));
  ASSERT_NE(std::string::npos, first.find("/a/154"));
  EXPECT_LT(first.find("/a/154"), first.find("/a/153"));
  EXPECT_EQ(std::string::npos, first.find("/a/100&quot;"));
  const std::string older = "/ui/audit?before=";
  const std::size_t link = first.find(older);
  ASSERT_NE(std::string::npos, link) << first;
  const std::string second = b.Get(first.substr(link, first.find('"', link) - link)).body;
  EXPECT_EQ(58 - 50, cards(second));
  EXPECT_NE(std::string::npos, second.find("/a/100&quot;"));
  EXPECT_EQ(std::string::npos, second.find("/a/154"));
  EXPECT_EQ(std::string::npos, second.find("?before=")) << "no third page";

  // One machine's entries only, paged the same way.
  const std::string a1 = b.Get("/ui/audit?machine=ops-b").body;
  EXPECT_EQ(3, cards(a1));
  EXPECT_EQ(std::string::npos, a1.find("/a/"));
  EXPECT_EQ(std::string::npos, a1.find("?machine=ops-b&amp;before="));
  const std::string a2 = b.Get("/ui/audit?machine=ops-a").body;
  EXPECT_EQ(50, cards(a2));
  const std::size_t more = a2.find("/ui/audit?machine=ops-a&amp;before=");
  ASSERT_NE(std::string::npos, more);
  std::string next = a2.substr(more, a2.find('"', more) - more);
  next.replace(next.find("&amp;"), 5, "&");
  const std::string a3 = b.Get(next).body;
  EXPECT_EQ(5, cards(a3));
  EXPECT_EQ(std::string::npos, a3.find("/b/"));
}

}  // namespace
}  // namespace vesk
