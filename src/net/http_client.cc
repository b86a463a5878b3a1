// The HTTP client: one connection per request, driven step by step on the
// I/O thread under one overall deadline.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <vector>

#include "net/detail/core.h"
#include "net/http.h"
#include "util/format.h"
#include "util/text.h"

namespace vesk::net {
namespace {

namespace http = boost::beast::http;
using detail::Conn;
using detail::RunStep;
using detail::StepResult;
using detail::WithStream;

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr std::size_t kChunk = 64 * 1024;

// One request on a fresh connection; the caller handles redirects.
util::Result<Response> exchange(const Url& url, const std::string& method, const Headers& headers,
                                const std::optional<std::string>& body,
                                const RequestOptions& options, Clock::time_point deadline) {
  bool absolute = false;
  std::string proxyAuth;
  auto established = detail::Establish(url, options.transport, deadline, &absolute, &proxyAuth);
  if (!established) return established.error();
  Conn& c = **established;
  auto closeSocket = [&c] { c.CloseSocket(); };

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(absolute ? url.String() : url.target);
  req.version(11);
  req.set(http::field::host, url.HostHeader());
  for (const auto& h : headers) {
    if (util::EqualFoldAscii(h.name, "Host") || util::EqualFoldAscii(h.name, "Content-Length") ||
        util::EqualFoldAscii(h.name, "Connection")) {
      continue;
    }
    req.insert(h.name, h.value);
  }
  if (FindHeader(headers, "User-Agent") == nullptr) req.set(http::field::user_agent, "vesk");
  if (!proxyAuth.empty()) req.set(http::field::proxy_authorization, proxyAuth);
  req.set(http::field::connection, "close");
  if (body) {
    req.body() = *body;
    req.content_length(body->size());
  }

  StepResult wrote = RunStep(
      c.strand, deadline,
      [&](auto done) {
        WithStream(c, [&](auto& s) {
          http::async_write(s, req,
                            [done](const detail::error_code& ec, std::size_t) { done(ec); });
        });
      },
      closeSocket);
  if (wrote.timed_out) return detail::StepError("write request", wrote);

  // A server may answer and close before taking the whole body, so the
  // answer is read even after a failed write; the write error is reported
  // only when there is no answer.
  boost::beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    if (method == "HEAD") parser->skip(true);
    StepResult r = RunStep(
        c.strand, deadline,
        [&](auto done) {
          WithStream(c, [&](auto& s) {
            http::async_read_header(
                s, buf, *parser, [done](const detail::error_code& ec, std::size_t) { done(ec); });
          });
        },
        closeSocket);
    if (r.ec || r.timed_out) {
      if (wrote.ec && !r.timed_out) return detail::StepError("write request", wrote);
      return detail::StepError("read response", r);
    }
    const unsigned code = parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
  }

  Response res;
  const auto& head = parser->get();
  res.status = static_cast<int>(head.result_int());
  res.status_line = detail::StatusLine(head.result_int(), head.reason());
  for (const auto& f : head) {
    res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  const std::size_t cap = options.max_body;
  if (cap != 0 && !options.truncate_body && parser->content_length() &&
      *parser->content_length() > cap) {
    return ErrBodyTooLarge;
  }
  std::vector<char> chunk(kChunk);
  while (!parser->is_done()) {
    auto& b = parser->get().body();
    b.data = chunk.data();
    b.size = chunk.size();
    b.more = true;
    StepResult r = RunStep(
        c.strand, deadline,
        [&](auto done) {
          WithStream(c, [&](auto& s) {
            http::async_read(s, buf, *parser,
                             [done](const detail::error_code& ec, std::size_t) { done(ec); });
          });
        },
        closeSocket);
    if (r.timed_out) {
      if (!options.keep_partial_body) return detail::StepError("read body", r);
      res.body_error = detail::StepError("read body", r);
      break;
    }
    const std::size_t n = chunk.size() - parser->get().body().size;
    if (cap != 0 && res.body.size() + n > cap) {
      if (!options.truncate_body) return ErrBodyTooLarge;
      res.body.append(chunk.data(), cap - res.body.size());
      res.truncated = true;
      break;
    }
    res.body.append(chunk.data(), n);
    if (r.ec && r.ec != http::error::need_buffer) {
      if (!options.keep_partial_body) return detail::StepError("read body", r);
      res.body_error = detail::StepError("read body", r);
      break;
    }
  }
  return res;
}

}  // namespace

util::Result<Response> Do(const Request& request, const RequestOptions& options) {
  const Clock::time_point deadline = detail::After(options.timeout);
  std::string method = request.method.empty() ? "GET" : request.method;
  auto parsed = ParseUrl(request.url);
  if (!parsed) return util::Errorf("%s %s: %w", method, request.url, parsed.error());
  Url url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return util::Errorf("%s %s: unsupported protocol scheme %q", method, request.url, url.scheme);
  }
  Headers headers = request.headers;
  for (const auto& h : headers) {
    if (h.name.empty() || !validHeaderText(h.name) || !validHeaderText(h.value) ||
        h.name.find_first_of(" :") != std::string::npos) {
      return util::Errorf("%s %s: invalid header %q", method, request.url, h.name);
    }
  }
  if (!validHeaderText(method) || method.find(' ') != std::string::npos) {
    return util::Errorf("invalid method %q", method);
  }

  for (int hops = 0;; ++hops) {
    auto res = exchange(url, method, headers, request.body, options, deadline);
    if (!res) return util::Errorf("%s %s: %w", method, url.String(), res.error());
    res->url = url.String();
    const std::string* location = FindHeader(res->headers, "Location");
    if (!options.follow_redirects || request.body || !isRedirect(res->status) ||
        location == nullptr) {
      return res;
    }
    if (hops >= options.max_redirects) {
      return util::Errorf("%s %s: stopped after %d redirects", method, url.String(),
                          options.max_redirects);
    }
    auto next = ResolveReference(url, *location);
    if (!next) return util::Errorf("%s %s: redirect: %w", method, url.String(), next.error());
    if (next->scheme != "http" && next->scheme != "https") {
      return util::Errorf("%s %s: redirect to unsupported scheme %q", method, url.String(),
                          next->scheme);
    }
    if (res->status == 303 && method != "HEAD") method = "GET";
    if (!util::EqualFoldAscii(next->host, url.host) || next->port != url.port) {
      std::erase_if(headers, [](const Header& h) {
        return util::EqualFoldAscii(h.name, "Authorization") ||
               util::EqualFoldAscii(h.name, "Cookie");
      });
    }
    url = std::move(*next);
  }
}

}  // namespace vesk::net
