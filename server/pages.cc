#include "pages.h"

#include "util/codec.h"

namespace vesk::server {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      if (static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t') {
        out += "\xEF\xBF\xBD"; // control characters show as U+FFFD
      } else {
        out += ch;
      }
    }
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

} // namespace

std::vector<std::pair<std::string, std::string>>
ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view()
                                         : text.substr(amp + 1);
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(unescape(pair), "");
    } else {
      out.emplace_back(unescape(pair.substr(0, eq)),
                       unescape(pair.substr(eq + 1)));
    }
  }
  return out;
}

std::string
FormValue(const std::vector<std::pair<std::string, std::string>> &form,
          std::string_view key) {
  for (const auto &[k, v] : form) {
    if (k == key)
      return v;
  }
  return "";
}

net::ServerResponse HtmlPage(int status, std::string_view title,
                             const std::string &body) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      HtmlEscape(title) +
      "</title><style>"
      "body{font-family:system-ui,sans-serif;max-width:32rem;margin:1.5rem "
      "auto;padding:0 1rem;"
      "color:#1b1f24;background:#f6f7f9}"
      "h1{font-size:1.4rem}label{display:block;margin:.8rem 0 "
      ".2rem;font-weight:600}"
      "input[type=text]{width:100%;box-sizing:border-box;font-size:1.1rem;"
      "padding:.5rem;"
      "border:1px solid #8a939e;border-radius:.3rem}"
      ".row{display:flex;gap:.6rem;margin-top:1.2rem}"
      "button{flex:1;font-size:1.1rem;padding:.7rem;border-radius:.3rem;border:"
      "0}"
      ".ok{background:#1f7a3f;color:#fff}.no{background:#b42318;color:#fff}"
      ".err{background:#fde8e7;border-left:.3rem solid #b42318;padding:.6rem}"
      ".facts{background:#fff;border:1px solid "
      "#d0d5db;border-radius:.3rem;padding:.6rem}"
      "small{color:#57606a}"
      "</style></head><body>" +
      body + "</body></html>\n";
  return net::ServerResponse{status,
                             {{"Content-Type", "text/html; charset=utf-8"},
                              {"Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; "
                               "form-action 'self'; frame-ancestors 'none'; "
                               "base-uri 'none'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}},
                             std::move(html)};
}

std::string PairFormBody(const PairForm &f) {
  std::string b = "<h1>Approve a new machine</h1>";
  b += "<div class=\"facts\">Host <b>" + HtmlEscape(f.hostname) + "</b> (" +
       HtmlEscape(f.os) + "/" + HtmlEscape(f.arch) + ", agent " +
       HtmlEscape(f.agent_version) + ")<br><small>This pairing expires at " +
       HtmlEscape(f.expires) + ".</small></div>";
  if (!f.error.empty())
    b += "<p class=\"err\">" + HtmlEscape(f.error) + "</p>";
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
  b += "<div class=\"row\"><button class=\"ok\" type=\"submit\" "
       "name=\"action\" value=\"approve\">"
       "Approve</button><button class=\"no\" type=\"submit\" name=\"action\" "
       "value=\"deny\">"
       "Deny</button></div></form>";
  return b;
}

} // namespace vesk::server
