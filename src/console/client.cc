#include "console/client.h"

#include <array>
#include <functional>
#include <utility>

#include "json/json.h"
#include "protocol/endpoints.h"
#include "util/format.h"

namespace vesk::console {
namespace {

// One error kind per status code, so that the status travels with the error
// and survives wrapping.
constexpr int kStatusCodes = 1000;
const std::array<util::ErrorKind, kStatusCodes>& apiKinds() {
  static const auto kinds = [] {
    std::array<util::ErrorKind, kStatusCodes> k{};
    for (auto& kind : k) kind.name = "control plane answer";
    return k;
  }();
  return kinds;
}

}  // namespace

util::Error MakeApiError(int status, std::string msg) {
  const int index = status >= 0 && status < kStatusCodes ? status : 0;
  return util::Error::OfKind(&apiKinds()[static_cast<std::size_t>(index)], std::move(msg));
}

std::optional<ApiError> AsApiError(const util::Error& err) {
  const auto& kinds = apiKinds();
  const util::ErrorKind* first = kinds.data();
  const util::ErrorKind* last = kinds.data() + kinds.size();
  for (util::Error e = err; !e.empty(); e = e.cause()) {
    const util::ErrorKind* k = e.kind();
    if (std::greater_equal<>()(k, first) && std::less<>()(k, last)) {
      return ApiError{static_cast<int>(k - first), e.message()};
    }
  }
  return std::nullopt;
}

Client::Client(Config cfg, ClientOptions options)
    : cfg_(std::move(cfg)), options_(std::move(options)), pins_(NewPinStore()) {}

net::Request Client::NewRequest(std::string_view method, std::string_view path,
                                std::optional<std::string> json_body) const {
  net::Request req;
  req.method = std::string(method);
  req.url = protocol::RequestURL(cfg_.Server, path);
  req.headers.push_back({"Authorization", "Bearer " + cfg_.APIKey});
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(json_body);
  }
  return req;
}

util::Result<std::string> Client::Do(std::string_view method, std::string_view path,
                                     std::optional<std::string> json_body) const {
  net::RequestOptions opts;
  opts.timeout = options_.timeout;
  opts.max_body = kMaxAnswer;
  opts.truncate_body = true;
  opts.keep_partial_body = true;
  opts.transport = options_.transport;
  auto res = net::Do(NewRequest(method, path, std::move(json_body)), opts);
  if (!res) return res.error();
  if (res->body.size() >= kMaxAnswer) {
    return util::Errorf("server response exceeded %d MiB", kMaxAnswer >> 20);
  }
  if (res->status >= 300 || res->status == 202) {
    std::string error, status, reason;
    // A body that is not such JSON leaves all three empty.
    if (!json::Decode(res->body, {{"error", &error}, {"status", &status}, {"reason", &reason}})) {
      error.clear(), status.clear(), reason.clear();
    }
    std::string msg;
    if (!error.empty()) {
      msg = std::move(error);
    } else if (status == "pending_approval") {
      msg = "pending approval: " + reason;
    } else {
      msg = util::Sprintf("server returned %d", res->status);
    }
    return MakeApiError(res->status, std::move(msg));
  }
  return std::move(res->body);
}

util::Result<Client> DefaultClient() {
  auto cfg = LoadConfig();
  if (!cfg) return cfg.error();
  return Client(std::move(*cfg));
}

}  // namespace vesk::console
