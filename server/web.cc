#include "web.h"

#include <algorithm>
#include <optional>

#include "admin.h"
#include "crypto/crypto.h"
#include "pages.h"
#include "protocol/endpoints.h"
#include "store.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/text.h"

namespace vesk::server {

using net::ServerRequest;
using net::ServerResponse;

namespace {

constexpr const char* kSessionCookie = "vesk_session";
constexpr const char* kLoginCookie = "vesk_login";
constexpr std::int64_t kLoginFormSeconds = 600;
constexpr std::int64_t kAuditPageSize = 50;
constexpr std::size_t kDecidedShown = 50;

using Form = std::vector<std::pair<std::string, std::string>>;

struct Context {
  Store& store;
  const WebOptions& options;
  const ServerRequest& request;
};

std::string randomToken() {
  auto r = crypto::RandomBytes(32);
  return r ? util::HexEncode(*r) : std::string();
}

std::string tokenHash(std::string_view token) { return util::HexEncode(crypto::Sha256(token)); }

// A token as this server makes them: 64 lowercase hexadecimal digits.
bool isToken(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isMachineName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::optional<std::int64_t> parseId(std::string_view s) {
  if (s.empty() || s.size() > 18 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(std::string(s));
}

// The value of one cookie from every Cookie header of the request.
std::string cookie(const ServerRequest& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (!util::EqualFoldAscii(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      const std::size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name)
        return std::string(part.substr(eq + 1));
    }
  }
  return "";
}

std::string setCookie(const Context& c, std::string_view name, std::string_view value,
                      std::int64_t max_age) {
  return util::Sprintf("%s=%s; Path=%s; Max-Age=%d; HttpOnly; SameSite=Strict", name, value,
                       kWebPrefix, max_age) +
         (c.options.secure_cookies ? "; Secure" : "");
}

ServerResponse withCookie(ServerResponse r, std::string value) {
  r.headers.push_back({"Set-Cookie", std::move(value)});
  return r;
}

std::optional<WebSession> sessionOf(const Context& c) {
  const std::string token = cookie(c.request, kSessionCookie);
  if (!isToken(token)) return std::nullopt;
  auto s = c.store.GetSession(tokenHash(token), NowUnix());
  if (!s || !*s) return std::nullopt;
  return **s;
}

// --- pieces of pages -------------------------------------------------------

std::string csrfField(const std::string& token) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlEscape(token) + "\">";
}

PageFrame signedInFrame(const WebSession& s, std::string_view here) {
  PageFrame f;
  f.narrow = false;
  for (const auto& [path, label] : {std::pair{"approvals", "Approvals"},
                                    std::pair{"fleet", "Fleet"}, std::pair{"audit", "Audit"}}) {
    f.nav += util::Sprintf("<a href=\"%s%s\"%s>%s</a>", kWebPrefix, path,
                           here == path ? " class=\"here\" aria-current=\"page\"" : "", label);
  }
  f.nav += util::Sprintf(
      "<form method=\"post\" action=\"%slogout\">%s<button type=\"submit\" "
      "title=\"signed in with the key %s\">Sign out</button></form>",
      kWebPrefix, csrfField(s.csrf), HtmlEscape(s.key_name));
  return f;
}

ServerResponse page(int status, std::string_view title, const std::string& body,
                    const WebSession& s, std::string_view here) {
  return HtmlPage(status, title, body, signedInFrame(s, here));
}

ServerResponse notice(int status, std::string_view title, std::string_view text,
                      std::string_view link, std::string_view link_text) {
  return HtmlPage(status, title,
                  "<h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(text) + "</p><p><a href=\"" +
                      HtmlEscape(link) + "\">" + HtmlEscape(link_text) + "</a></p>");
}

// A command as the machine will get it, with nothing left to guess: a shell
// line as one quoted text, an argument list as one quoted text per argument.
std::string commandHtml(const std::string& command, const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return "<code>" + HtmlEscape(util::Quote(command)) + "</code>";
  }
  std::string out = "<span class=\"muted\">argv</span> ";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    out += (i ? " " : "") + std::string("<code>") + HtmlEscape(util::Quote(argv[i])) + "</code>";
  }
  return out;
}

std::string keyFingerprint(std::string_view hex) {
  auto bytes = util::HexDecode(hex);
  if (!bytes) return "sha256:invalid";
  return "sha256:" + util::HexEncode(crypto::Sha256(*bytes).substr(0, 8));
}

// --- sign-in ---------------------------------------------------------------

ServerResponse loginForm(const Context& c, int status, std::string_view error) {
  const std::string nonce = randomToken();
  std::string b = "<h1>Sign in</h1>";
  if (!error.empty()) b += "<p class=\"err\">" + HtmlEscape(error) + "</p>";
  b += util::Sprintf("<form method=\"post\" action=\"%slogin\">", kWebPrefix);
  b += csrfField(nonce);
  b += "<label for=\"key\">Admin API key</label>"
       "<input type=\"password\" id=\"key\" name=\"key\" autocomplete=\"off\" "
       "spellcheck=\"false\" required>"
       "<small>A key with the admin scope, made by <code>vesk-server "
       "add-api-key &lt;name&gt; admin</code>.</small>"
       "<div class=\"row grow\"><button class=\"ok\" type=\"submit\">Sign in"
       "</button></div></form>";
  return withCookie(HtmlPage(status, "Sign in", b),
                    setCookie(c, kLoginCookie, nonce, kLoginFormSeconds));
}

ServerResponse login(const Context& c) {
  if (c.request.method != "POST") {
    if (sessionOf(c)) return SeeOther(std::string(kWebPrefix) + "approvals");
    return loginForm(c, 200, "");
  }
  const Form form = ParseForm(c.request.body);
  const std::string nonce = cookie(c.request, kLoginCookie);
  if (!isToken(nonce) || !crypto::ConstantTimeEqual(nonce, FormValue(form, "csrf"))) {
    return loginForm(c, 403,
                     "The sign-in form had expired or did not come from this "
                     "server. Sign in again.");
  }
  auto key = c.store.FindApiKey(FormValue(form, "key"));
  if (!key) return loginForm(c, 500, "The store is unavailable; try again.");
  if (!*key) return loginForm(c, 401, "That is not a valid API key.");
  if (!(*key)->Has("admin")) {
    return loginForm(c, 403,
                     "This API key lacks the admin scope; sign in with an "
                     "admin key.");
  }
  WebSession s;
  const std::string token = randomToken();
  s.token_hash = tokenHash(token);
  s.key_name = (*key)->name;
  s.csrf = randomToken();
  s.expires_at = NowUnix() + c.options.session_lifetime.count();
  if (token.empty() || s.csrf.empty() || !c.store.AddSession(s))
    return loginForm(c, 500, "Could not start a session; try again.");
  (void)c.store.DeleteSession("", NowUnix());  // drops expired sessions
  ServerResponse r = SeeOther(std::string(kWebPrefix) + "approvals");
  r.headers.push_back(
      {"Set-Cookie", setCookie(c, kSessionCookie, token, c.options.session_lifetime.count())});
  r.headers.push_back({"Set-Cookie", setCookie(c, kLoginCookie, "", 0)});
  return r;
}

// --- approvals -------------------------------------------------------------

std::string decideForm(const WebSession& s, std::int64_t id) {
  std::string f = util::Sprintf(
      "<div class=\"row\"><form method=\"post\" action=\"%sapprovals\">%s"
      "<input type=\"hidden\" name=\"id\" value=\"%d\">",
      kWebPrefix, csrfField(s.csrf), id);
  f += "<button class=\"ok\" type=\"submit\" name=\"decision\" "
       "value=\"approve\">Approve</button> "
       "<button class=\"no\" type=\"submit\" name=\"decision\" "
       "value=\"deny\">Deny</button></form></div>";
  return f;
}

std::string approvalCard(const Approval& a, const WebSession* s) {
  std::string b = "<div class=\"card\"><h3>Approval " + std::to_string(a.id);
  if (a.state == "pending") {
    b += " <span class=\"badge wait\">pending</span>";
  } else if (a.state == "denied") {
    b += " <span class=\"badge bad\">denied</span>";
  } else if (a.state == "used") {
    b += " <span class=\"badge on\">approved, run</span>";
  } else {
    b += " <span class=\"badge on\">approved</span>";
  }
  b += "</h3><dl>";
  b += "<dt>Machine</dt><dd>" + HtmlText(a.machine) + "</dd>";
  b += "<dt>Command</dt><dd>" + commandHtml(a.command, a.argv) + "</dd>";
  b += "<dt>Requested by</dt><dd>" + HtmlText(a.key_name) + "</dd>";
  b += "<dt>Requested</dt><dd>" + HtmlText(a.created_at) + "</dd>";
  b += "<dt>Held because</dt><dd>" + HtmlText(a.reason) + "</dd>";
  if (a.state != "pending") {
    b += "<dt>Decided by</dt><dd>" + HtmlText(a.decided_by) + "</dd>";
    b += "<dt>Decided</dt><dd>" + HtmlText(a.decided_at) + "</dd>";
  }
  b += "</dl>";
  if (s != nullptr) b += decideForm(*s, a.id);
  return b + "</div>";
}

ServerResponse approvalsPage(const Context& c, const WebSession& s) {
  auto pending = c.store.Approvals(true);
  auto all = c.store.Approvals(false);
  if (!pending || !all)
    return page(500, "Approvals", "<p class=\"err\">The store is unavailable.</p>", s, "approvals");
  const Form q = ParseForm(c.request.Query());
  std::string b = "<h1>Approvals</h1>";
  const std::string done = FormValue(q, "done");
  if (auto id = parseId(FormValue(q, "id"))) {
    if (done == "approve" || done == "deny") {
      b += util::Sprintf("<p class=\"note\">Approval %d %s.%s</p>", *id,
                         done == "approve" ? "approved" : "denied",
                         done == "approve" ? " The same command may now run once on that "
                                             "machine."
                                           : "");
    } else if (done == "gone") {
      b += util::Sprintf(
          "<p class=\"err\">Approval %d was no longer pending; "
          "nothing was changed.</p>",
          *id);
    }
  }
  std::string waiting, decided;
  for (const auto& a : *pending) waiting += approvalCard(a, &s);
  std::size_t shown = 0;
  for (const auto& a : *all) {
    if (a.state != "pending" && shown++ < kDecidedShown) decided += approvalCard(a, nullptr);
  }
  b += "<h2>Waiting</h2>";
  b += waiting.empty() ? "<p class=\"muted\">No command is waiting for "
                         "approval.</p>"
                       : waiting;
  b += "<h2>Decided</h2>";
  b += decided.empty() ? "<p class=\"muted\">None yet.</p>" : decided;
  return page(200, "Approvals", b, s, "approvals");
}

ServerResponse decide(const Context& c, const WebSession& s, const Form& form) {
  const auto id = parseId(FormValue(form, "id"));
  const std::string decision = FormValue(form, "decision");
  if (!id || (decision != "approve" && decision != "deny")) {
    return page(400, "Approvals",
                "<p class=\"err\">The form named no approval or decision; "
                "nothing was changed.</p>",
                s, "approvals");
  }
  auto done = DecideApproval(c.store, *id, decision == "approve", Actor{s.key_name});
  if (!done) {
    return page(500, "Approvals",
                "<p class=\"err\">The store is unavailable; nothing was "
                "changed.</p>",
                s, "approvals");
  }
  return SeeOther(util::Sprintf("%sapprovals?done=%s&id=%d", kWebPrefix,
                                *done ? decision : std::string("gone"), *id));
}

// --- fleet -----------------------------------------------------------------

std::string machineCard(const Context& c, const Machine& m, bool e2e) {
  const bool online = !m.revoked && !m.retired && c.options.online && c.options.online(m.name);
  std::string b = "<div class=\"card\"><h3>" + HtmlText(m.name) + " ";
  if (m.revoked) {
    b += "<span class=\"badge bad\">revoked</span>";
  } else if (m.retired) {
    b += "<span class=\"badge\">retired</span>";
  } else if (online) {
    b += "<span class=\"badge on\">online</span>";
  } else {
    b += "<span class=\"badge\">offline</span>";
  }
  b += "</h3><dl>";
  b += "<dt>Host</dt><dd>" + HtmlText(m.hostname) + "</dd>";
  b += "<dt>OS/arch</dt><dd>" + HtmlText(m.os) + "/" + HtmlText(m.arch) + "</dd>";
  b += "<dt>Agent</dt><dd>" + HtmlText(m.agent_version) + "</dd>";
  b += std::string("<dt>") + (online ? "Connected" : "Last seen") + "</dt><dd>" +
       (m.last_seen.empty() ? std::string("never") : HtmlText(m.last_seen)) + "</dd>";
  b += "<dt>Enrolled</dt><dd>" + HtmlText(m.created_at) + ", " +
       (m.temporary ? "temporary session" : "permanent") + "</dd>";
  b += "<dt>Sealing</dt><dd>";
  if (!e2e) {
    b += "off (turned off on this control plane)";
  } else if (m.pub_e2e.empty()) {
    b += "off (the machine has no sealing key)";
  } else {
    b += "on, key <code>" + HtmlEscape(keyFingerprint(m.pub_e2e)) + "</code>";
  }
  b += "</dd><dt>Identity key</dt><dd><code>" + HtmlEscape(keyFingerprint(m.pub_key)) +
       "</code></dd>";
  if (auto ack = c.store.GetAck(m.name); ack && *ack) {
    b += "<dt>Fleet policy</dt><dd>" +
         ((*ack)->second.empty() ? "applied, " + HtmlText((*ack)->first)
                                 : "refused: " + HtmlText((*ack)->second)) +
         "</dd>";
  }
  b += "</dl><form class=\"row\" method=\"get\" action=\"" + std::string(kWebPrefix) +
       "fleet/confirm\"><input type=\"hidden\" name=\"machine\" value=\"" + HtmlEscape(m.name) +
       "\">";
  if (!m.revoked) {
    b += "<button class=\"no\" type=\"submit\" name=\"action\" "
         "value=\"revoke\">Revoke\xE2\x80\xA6</button>";
  }
  b += "<button class=\"plain\" type=\"submit\" name=\"action\" "
       "value=\"delete\">Delete\xE2\x80\xA6</button></form></div>";
  return b;
}

ServerResponse fleetPage(const Context& c, const WebSession& s) {
  auto list = c.store.Machines();
  if (!list)
    return page(500, "Fleet", "<p class=\"err\">The store is unavailable.</p>", s, "fleet");
  auto e2e = c.store.GetSetting(kSettingE2E);
  const bool sealing = !e2e || *e2e != "off";
  const Form q = ParseForm(c.request.Query());
  std::string b = "<h1>Fleet</h1>";
  const std::string done = FormValue(q, "done"), name = FormValue(q, "machine");
  if ((done == "revoke" || done == "delete") && isMachineName(name)) {
    b += "<p class=\"note\">" + HtmlText(name) +
         (done == "revoke" ? " was revoked; a connected agent was told to stop."
                           : " was deleted; a connected agent was told to stop.") +
         "</p>";
  } else if (done == "gone" && isMachineName(name)) {
    b += "<p class=\"err\">There is no machine named " + HtmlText(name) +
         "; nothing was changed.</p>";
  }
  if (list->empty()) b += "<p class=\"muted\">No machine is enrolled yet.</p>";
  for (const auto& m : *list) b += machineCard(c, m, sealing);
  return page(200, "Fleet", b, s, "fleet");
}

ServerResponse confirmPage(const Context& c, const WebSession& s) {
  const Form q = ParseForm(c.request.Query());
  const std::string name = FormValue(q, "machine"), action = FormValue(q, "action");
  auto m = c.store.GetMachine(name);
  if (!m || !*m || (action != "revoke" && action != "delete")) {
    return page(404, "Fleet",
                "<p class=\"err\">No such machine or action.</p><p><a href=\"" +
                    std::string(kWebPrefix) + "fleet\">Back to the fleet</a></p>",
                s, "fleet");
  }
  const bool revoke = action == "revoke";
  std::string b =
      "<h1>" + std::string(revoke ? "Revoke " : "Delete ") + HtmlText(name) + "?</h1><p>";
  b += revoke ? "Its agent is told to stop at once and exits; the machine "
                "cannot connect again until it is enrolled anew. Its record "
                "and audit entries stay."
              : "Its record is removed and a connected agent is told to stop. "
                "The name becomes free; audit entries stay.";
  b += "</p><form method=\"post\" action=\"" + std::string(kWebPrefix) + "fleet\">" +
       csrfField(s.csrf) + "<input type=\"hidden\" name=\"machine\" value=\"" + HtmlEscape(name) +
       "\"><input type=\"hidden\" name=\"action\" value=\"" + action +
       "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\">"
       "<div class=\"row\"><button class=\"no\" type=\"submit\">" +
       (revoke ? "Revoke " : "Delete ") + HtmlText(name) + "</button><a class=\"plain\" href=\"" +
       std::string(kWebPrefix) + "fleet\">Cancel</a></div></form>";
  return page(200, revoke ? "Revoke machine" : "Delete machine", b, s, "fleet");
}

ServerResponse endMachine(const Context& c, const WebSession& s, const Form& form) {
  const std::string name = FormValue(form, "machine"), action = FormValue(form, "action");
  if ((action != "revoke" && action != "delete") || FormValue(form, "confirm") != "yes") {
    return page(400, "Fleet",
                "<p class=\"err\">The change was not confirmed; nothing was "
                "changed.</p>",
                s, "fleet");
  }
  auto done = EndMachine(c.store, name, action == "revoke", Actor{s.key_name});
  if (!done) {
    return page(500, "Fleet",
                "<p class=\"err\">The store is unavailable; nothing was "
                "changed.</p>",
                s, "fleet");
  }
  return SeeOther(util::Sprintf("%sfleet?done=%s&machine=%s", kWebPrefix,
                                *done ? action : std::string("gone"),
                                isMachineName(name) ? name : ""));
}

// --- audit -----------------------------------------------------------------

ServerResponse auditPage(const Context& c, const WebSession& s) {
  const Form q = ParseForm(c.request.Query());
  const std::string machine = FormValue(q, "machine");
  const std::int64_t before = parseId(FormValue(q, "before")).value_or(0);
  auto rows = c.store.AuditPage(machine, before, kAuditPageSize + 1);
  if (!rows)
    return page(500, "Audit", "<p class=\"err\">The store is unavailable.</p>", s, "audit");
  const bool more = static_cast<std::int64_t>(rows->size()) > kAuditPageSize;
  if (more) rows->pop_back();
  std::string b = "<h1>Audit</h1>";
  b += "<form class=\"row\" method=\"get\" action=\"" + std::string(kWebPrefix) +
       "audit\"><input type=\"text\" name=\"machine\" "
       "placeholder=\"machine name\" aria-label=\"machine\" value=\"" +
       HtmlEscape(machine) + "\"><button class=\"plain\" type=\"submit\">Filter</button>";
  if (!machine.empty()) {
    b += "<a href=\"" + std::string(kWebPrefix) + "audit\">All machines</a>";
  }
  b += "</form>";
  if (rows->empty()) b += "<p class=\"muted\">No entries.</p>";
  for (const auto& e : *rows) {
    b += "<div class=\"card\"><h3>" + HtmlText(e.machine) + " ";
    if (e.exit_code) {
      b += util::Sprintf("<span class=\"badge %s\">exit %d</span>",
                         *e.exit_code == 0 ? "on" : "bad", *e.exit_code);
    }
    b += "</h3><dl><dt>Time</dt><dd>" + HtmlText(e.ts) + "</dd>";
    b += "<dt>Command</dt><dd>" +
         (e.sealed ? std::string("<span class=\"badge\">sealed</span> <span "
                                 "class=\"muted\">not readable here</span>")
                   : "<code>" + HtmlEscape(util::Quote(e.command)) + "</code>") +
         "</dd>";
    b += "<dt>Source</dt><dd>" + HtmlText(e.source) + "</dd>";
    b += "<dt>API key</dt><dd>" + HtmlText(e.key_name) + "</dd>";
    if (e.exit_code) {
      b += util::Sprintf("<dt>Took</dt><dd>%d ms</dd>", e.duration_ms);
    }
    b += "</dl></div>";
  }
  const std::string filter =
      machine.empty() ? "" : "machine=" + protocol::QueryEscape(machine) + "&";
  b += "<nav class=\"pages\">";
  if (before > 0) {
    b += "<a href=\"" + std::string(kWebPrefix) + "audit" +
         (machine.empty() ? "" : "?" + filter.substr(0, filter.size() - 1)) +
         "\">\xE2\x86\x90 Newest</a>";
  }
  if (more) {
    b += util::Sprintf("<a href=\"%saudit?%sbefore=%d\">Older \xE2\x86\x92</a>", kWebPrefix,
                       HtmlEscape(filter), rows->back().id);
  }
  b += "</nav>";
  return page(200, "Audit", b, s, "audit");
}

}  // namespace

ServerResponse ServeWebPage(Store& store, const WebOptions& options, const ServerRequest& request) {
  const Context c{store, options, request};
  std::string path = request.Path();
  if (path.size() < kWebPrefix.size()) return SeeOther(kWebPrefix);
  path.erase(0, kWebPrefix.size());
  const bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD") {
    return notice(405, "Method not allowed", "Use the links and forms.", kWebPrefix, "Start");
  }
  if (path == "login") return login(c);
  auto s = sessionOf(c);
  if (!s) {
    if (post) {
      return withCookie(notice(403, "Signed out",
                               "Your session has ended, so nothing was "
                               "changed. Sign in again.",
                               std::string(kWebPrefix) + "login", "Sign in"),
                        setCookie(c, kSessionCookie, "", 0));
    }
    return SeeOther(std::string(kWebPrefix) + "login");
  }
  Form form;
  if (post) {
    form = ParseForm(request.body);
    if (!crypto::ConstantTimeEqual(FormValue(form, "csrf"), s->csrf)) {
      return page(403, "Refused",
                  "<h1>Refused</h1><p class=\"err\">This form was not sent by "
                  "a page of this server (its CSRF token is missing or wrong), "
                  "so nothing was changed.</p>",
                  *s, "");
    }
  }
  if (path.empty()) return SeeOther(std::string(kWebPrefix) + "approvals");
  if (path == "logout" && post) {
    (void)store.DeleteSession(s->token_hash, NowUnix());
    return withCookie(SeeOther(std::string(kWebPrefix) + "login"),
                      setCookie(c, kSessionCookie, "", 0));
  }
  if (path == "approvals") return post ? decide(c, *s, form) : approvalsPage(c, *s);
  if (path == "fleet") return post ? endMachine(c, *s, form) : fleetPage(c, *s);
  if (path == "fleet/confirm" && !post) return confirmPage(c, *s);
  if (path == "audit" && !post) return auditPage(c, *s);
  return page(404, "Not found", "<h1>Not found</h1>", *s, "");
}

}  // namespace vesk::server
