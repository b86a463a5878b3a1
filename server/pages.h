#pragma once
// Server-rendered HTML shared by the phone pairing page and the operator
// pages: one stylesheet, one layout, plain forms, no scripts, and every
// outside string escaped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server.h"

namespace vesk::server {

// Escapes markup characters; bytes that are not UTF-8 and control
// characters other than tab and line feed become U+FFFD. For attribute
// values and text that a form sends back.
std::string HtmlEscape(std::string_view text);
// Outside text (a machine's host name, a reason) as visible text: what
// HtmlEscape does, except that control characters, invisible or
// direction-changing characters and bytes that are not UTF-8 are written as
// \xNN, \uNNNN or \UNNNNNNNN, so nothing hides or reorders what is shown.
std::string HtmlText(std::string_view text);

// Decodes application/x-www-form-urlencoded text or a URL query ('+' is a
// space); malformed escapes are kept as they are.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);
std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key);

// Headers of every page: the content security policy (no scripts, the one
// stylesheet by its hash, forms only to this server, no framing), no
// sniffing, no referrer, no caching.
net::Headers PageHeaders();

struct PageFrame {
  std::string nav;     // HTML after the name in the top bar
  bool narrow = true;  // a phone-width column, for forms
};
// A whole page: title, body HTML, status.
net::ServerResponse HtmlPage(int status, std::string_view title, const std::string& body,
                             const PageFrame& frame = {});
// 303 See Other to a path of this server.
net::ServerResponse SeeOther(std::string_view location);

struct PairForm {
  std::string token, org, name;  // prefill
  std::string hostname, os, arch, agent_version, expires;
  std::string error;  // shown above the form when not empty
};
// The phone page for a pending pairing.
std::string PairFormBody(const PairForm& form);

}  // namespace vesk::server
