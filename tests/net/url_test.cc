#include "net/url.h"

#include <gtest/gtest.h>

#include "net/proxy.h"

namespace vesk::net {
namespace {

TEST(ParseUrl, SplitsWhatAConnectionNeeds) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* hostHeader;
  } kCases[] = {
      {"https://example.com", "https", "example.com", 443, "/", "example.com"},
      {"http://example.com:8080/a/b?x=1&y=2#frag", "http", "example.com", 8080, "/a/b?x=1&y=2",
       "example.com:8080"},
      {"WSS://Host.example:443//v1/agent/ws?name=a+b", "wss", "Host.example", 443,
       "//v1/agent/ws?name=a+b", "Host.example"},
      {"ws://[::1]:9000?q", "ws", "::1", 9000, "/?q", "[::1]:9000"},
      {"https://[2001:db8::1]/", "https", "2001:db8::1", 443, "/", "[2001:db8::1]"},
      {"http://user:pw@proxy:3128", "http", "proxy", 3128, "/", "proxy:3128"},
      {"http://h:80/", "http", "h", 80, "/", "h"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(c.scheme, u->scheme);
    EXPECT_EQ(c.host, u->host);
    EXPECT_EQ(c.port, u->port);
    EXPECT_EQ(c.target, u->target);
    EXPECT_EQ(c.hostHeader, u->HostHeader());
  }
  EXPECT_EQ("user:pw", ParseUrl("http://user:pw@proxy:3128")->userinfo);
  EXPECT_EQ("[::1]:443", ParseUrl("wss://[::1]")->Authority());
}

TEST(ParseUrl, RejectsMalformed) {
  for (const char* text : {"example.com", "://x", "ftp://example.com", "http://", "http://:80/",
                           "http://h:0", "http://h:65536", "http://h:8x", "http://[::1",
                           "http://[::1]x/", "http://a b/", "http://h/\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUrl(text).ok());
  }
  EXPECT_EQ("parse \"ftp://x\": unsupported protocol scheme \"ftp\"",
            ParseUrl("ftp://x").error().message());
}

TEST(ResolveReference, FollowsLocationForms) {
  auto base = ParseUrl("https://a.example:8443/dir/page?q=1");
  ASSERT_TRUE(base.ok());
  const struct {
    const char* location;
    const char* want;
  } kCases[] = {
      {"http://b.example/x", "http://b.example/x"},
      {"//c.example/y", "https://c.example/y"},
      {"/root?z=2", "https://a.example:8443/root?z=2"},
      {"other", "https://a.example:8443/dir/other"},
      {"?r=3", "https://a.example:8443/dir/page?r=3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    auto u = ResolveReference(*base, c.location);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(c.want, u->String());
  }
}

TEST(ProxyFor, PicksByTargetSchemeAndHonoursNoProxy) {
  const ProxyConfig cfg{"http://hp:3128", "sp:8080",
                        "internal.example, .corp, 10.0.0.1, only.port:8443, [::1]"};
  const struct {
    const char* target;
    const char* want;  // "" means direct
  } kCases[] = {
      {"http://x.example/", "http://hp:3128/"},
      {"ws://x.example/", "http://hp:3128/"},
      {"https://x.example/", "http://sp:8080/"},
      {"wss://x.example/", "http://sp:8080/"},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://notinternal.example/", "http://sp:8080/"},
      {"https://corp/", ""},
      {"https://b.corp/", ""},
      {"http://10.0.0.1:9/", ""},
      {"http://10.0.0.10/", "http://hp:3128/"},
      {"https://only.port:8443/", ""},
      {"https://only.port/", "http://sp:8080/"},
      {"http://[::1]:80/", ""},
      {"https://INTERNAL.example/", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto target = ParseUrl(c.target);
    ASSERT_TRUE(target.ok());
    auto p = ProxyFor(cfg, *target);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(c.want, p->has_value() ? (*p)->String() : "");
  }
}

TEST(ProxyFor, WildcardEmptyAndUnsupported) {
  auto target = ParseUrl("https://x.example/");
  ASSERT_TRUE(target.ok());
  EXPECT_FALSE(ProxyFor({"", "http://p:1", "*"}, *target)->has_value());
  EXPECT_FALSE(ProxyFor({"http://p:1", "", ""}, *target)->has_value());
  EXPECT_FALSE(ProxyFor({"", "socks5://p:1080", ""}, *target).ok());
  EXPECT_FALSE(ProxyFor({"", "https://p:443", ""}, *target).ok());
}

TEST(ProxyConfigFromEnvironment, UpperCaseFirstAndEmptyIsUnset) {
  setenv("HTTPS_PROXY", "", 1);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("HTTP_PROXY", "http://upper:2", 1);
  setenv("http_proxy", "http://lower:2", 1);
  setenv("NO_PROXY", "a.example", 1);
  unsetenv("no_proxy");
  const ProxyConfig c = ProxyConfigFromEnvironment();
  EXPECT_EQ("http://lower:1", c.https_proxy);
  EXPECT_EQ("http://upper:2", c.http_proxy);
  EXPECT_EQ("a.example", c.no_proxy);
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY"}) {
    unsetenv(n);
  }
}

}  // namespace
}  // namespace vesk::net
