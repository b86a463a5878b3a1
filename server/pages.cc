#include "pages.h"

#include "crypto/crypto.h"
#include "util/codec.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace vesk::server {

namespace {

constexpr std::string_view kStyle =
    "*{box-sizing:border-box}"
    "body{margin:0;font-family:system-ui,-apple-system,'Segoe UI',sans-serif;"
    "color:#1b1f24;background:#f6f7f9;line-height:1.45}"
    "header{background:#1b1f24;color:#fff;padding:.6rem 1rem;display:flex;"
    "flex-wrap:wrap;align-items:center;gap:.4rem 1.1rem}"
    "header .brand{font-weight:700;margin-right:auto}"
    "header a{color:#cfd6de;text-decoration:none;padding:.15rem 0}"
    "header a.here{color:#fff;border-bottom:2px solid #6cb6ff}"
    "header form{margin:0}"
    "header button{background:transparent;color:#cfd6de;border:1px solid "
    "#57606a;padding:.25rem .6rem;font-size:.9rem}"
    "main{max-width:56rem;margin:1.2rem auto;padding:0 1rem}"
    "main.narrow{max-width:32rem}"
    "h1{font-size:1.4rem;margin:.2rem 0 1rem}"
    "h2{font-size:1.1rem;margin:1.6rem 0 .5rem}"
    "label{display:block;margin:.8rem 0 .2rem;font-weight:600}"
    "input[type=text],input[type=password]{width:100%;font-size:1.1rem;"
    "padding:.5rem;border:1px solid #8a939e;border-radius:.3rem}"
    ".row{display:flex;flex-wrap:wrap;gap:.6rem;margin-top:.8rem}"
    ".row form{margin:0}"
    ".row input{flex:1;width:auto;min-width:10rem}"
    "a.plain{padding:.6rem 1rem;border-radius:.3rem;text-decoration:none}"
    ".grow button{flex:1}"
    "button{font-size:1rem;padding:.6rem 1rem;border-radius:.3rem;border:0;"
    "cursor:pointer}"
    ".ok{background:#1f7a3f;color:#fff}.no{background:#b42318;color:#fff}"
    ".plain{background:#e4e7eb;color:#1b1f24}"
    ".err{background:#fde8e7;border-left:.3rem solid #b42318;padding:.6rem}"
    ".note{background:#e8f1fb;border-left:.3rem solid #2f6fb0;padding:.6rem}"
    ".card,.facts{background:#fff;border:1px solid #d0d5db;"
    "border-radius:.3rem;padding:.7rem .8rem;margin:.6rem 0}"
    ".card h3{font-size:1rem;margin:0 0 .3rem;overflow-wrap:anywhere}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:.15rem .8rem;"
    "margin:.3rem 0}"
    "dt{color:#57606a}dd{margin:0;overflow-wrap:anywhere}"
    "code{font-family:ui-monospace,'DejaVu Sans Mono',monospace;"
    "font-size:.92rem;background:#eef1f4;padding:.05rem .25rem;"
    "border-radius:.2rem;overflow-wrap:anywhere;white-space:pre-wrap}"
    ".badge{display:inline-block;font-size:.8rem;padding:.05rem .5rem;"
    "border-radius:1rem;background:#e4e7eb}"
    ".on{background:#d3f0dc;color:#14532d}.bad{background:#fde8e7;"
    "color:#8a1c13}.wait{background:#fff4d6;color:#7a4d00}"
    "small,.muted{color:#57606a}"
    "a{color:#2f6fb0}"
    "nav.pages{display:flex;gap:1.2rem;margin:1rem 0}"
    "@media (max-width:30rem){dl{grid-template-columns:1fr}"
    "dt{margin-top:.3rem}}";

// The stylesheet is allowed by its digest, so no other style can apply.
const std::string& styleSource() {
  static const std::string source = "'sha256-" + util::Base64Encode(crypto::Sha256(kStyle)) + "'";
  return source;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += util::kHexLower[(v >> shift) & 0xF];
}

void appendEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const util::Rune r = util::DecodeRune(text, i);
    if (!r.valid || (r.cp < 0x20 && r.cp != '\n' && r.cp != '\t') || r.cp == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else {
      appendEscaped(out, text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const util::Rune r = util::DecodeRune(text, i);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (util::IsPrintRune(r.cp)) {
      appendEscaped(out, text.substr(i, r.len));
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      out += "\\x";
      appendHex(out, r.cp, 2);
    } else if (r.cp <= 0xFFFF) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
    i += r.len;
  }
  return out;
}

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = util::HexDecode(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(unescape(pair), "");
    } else {
      out.emplace_back(unescape(pair.substr(0, eq)), unescape(pair.substr(eq + 1)));
    }
  }
  return out;
}

std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

net::Headers PageHeaders() {
  return {{"Content-Type", "text/html; charset=utf-8"},
          {"Content-Security-Policy", "default-src 'none'; style-src " + styleSource() +
                                          "; form-action 'self'; frame-ancestors 'none'; "
                                          "base-uri 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"}};
}

net::ServerResponse HtmlPage(int status, std::string_view title, const std::string& body,
                             const PageFrame& frame) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\"><title>" +
      HtmlEscape(title) + " \xE2\x80\x94 vesk-server</title><style>";
  html += kStyle;
  html +=
      "</style></head><body><header><span class=\"brand\">vesk-server"
      "</span>" +
      frame.nav + "</header><main" + (frame.narrow ? " class=\"narrow\"" : "") + ">" + body +
      "</main></body></html>\n";
  return net::ServerResponse{status, PageHeaders(), std::move(html)};
}

net::ServerResponse SeeOther(std::string_view location) {
  net::ServerResponse r{303, PageHeaders(), ""};
  r.headers.push_back({"Location", std::string(location)});
  return r;
}

std::string PairFormBody(const PairForm& f) {
  std::string b = "<h1>Approve a new machine</h1>";
  b += "<div class=\"facts\">Host <b>" + HtmlText(f.hostname) + "</b> (" + HtmlText(f.os) + "/" +
       HtmlText(f.arch) + ", agent " + HtmlText(f.agent_version) +
       ")<br><small>This pairing expires at " + HtmlEscape(f.expires) + ".</small></div>";
  if (!f.error.empty()) b += "<p class=\"err\">" + HtmlEscape(f.error) + "</p>";
  b += "<form method=\"post\" action=\"/pair/" + HtmlEscape(f.token) + "\">";
  b += "<label for=\"code\">Challenge code</label>"
       "<input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"off\" "
       "autocapitalize=\"characters\" "
       "spellcheck=\"false\" required placeholder=\"shown in the machine's "
       "terminal\">"
       "<small>Type the 12 characters the machine shows; dashes are "
       "optional.</small>";
  b += "<label for=\"org\">Org</label><input type=\"text\" id=\"org\" "
       "name=\"org\" value=\"" +
       HtmlEscape(f.org) + "\" required>";
  b += "<label for=\"name\">Machine name</label><input type=\"text\" "
       "id=\"name\" name=\"name\" value=\"" +
       HtmlEscape(f.name) + "\" required>";
  b += "<small>The machine will be known as org-name.</small>";
  b += "<div class=\"row grow\"><button class=\"ok\" type=\"submit\" "
       "name=\"action\" value=\"approve\">"
       "Approve</button><button class=\"no\" type=\"submit\" name=\"action\" "
       "value=\"deny\">"
       "Deny</button></div></form>";
  return b;
}

}  // namespace vesk::server
