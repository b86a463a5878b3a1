#include "net/http.h"
#include "net/server.h"
#include "util/text.h"

namespace vesk::net {

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (util::EqualFoldAscii(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string ServerRequest::Path() const { return target.substr(0, target.find('?')); }

std::string ServerRequest::Query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

}  // namespace vesk::net
