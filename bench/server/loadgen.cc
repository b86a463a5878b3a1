// Load generator for vesk-server: many simulated agents in one process,
// each with real hello proofs over TLS, a ping every 30 seconds and the
// agents' own jittered reconnect backoff; plus one-shot latency probes.
//
//   loadgen enroll DIR N           writes N machines bench-0..N-1 into DIR's
//   store loadgen hold WSS_URL N         holds N agents; agent 0 answers exec
//   frames loadgen latency URL KEY N CA  N one-shot commands to bench-0, one at
//   a time
//
// `hold` prints "connected N <seconds>" once all are up, then, after losing
// connections, "reconnected N <seconds since the first loss>". Source
// addresses are spread over 127.0.0.2-127.0.0.9 so that 10,000 connections
// stay clear of the ephemeral port range of one address.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "net/http.h"
#include "protocol/records.h"
#include "store.h"
#include "util/codec.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace vesk;

crypto::SecretBytes agentKey(int i) {
  auto seed = crypto::Sha256("bench-agent-" + std::to_string(i));
  auto k = crypto::Ed25519KeyFromSeed(seed);
  return k ? std::move(*k) : crypto::SecretBytes();
}

std::string agentName(int i) { return "bench-" + std::to_string(i); }

int enroll(const std::string& dir, int n) {
  auto store = server::Store::Open(dir);
  if (!store) {
    std::fprintf(stderr, "loadgen: %s\n", store.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    server::Machine m;
    m.name = agentName(i);
    m.pub_key = util::HexEncode(agentKey(i).sub(32, 32));
    m.created_at = server::NowRfc3339();
    if (auto st = (*store)->PutMachine(m); !st) {
      std::fprintf(stderr, "loadgen: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  std::printf("enrolled %d\n", n);
  return 0;
}

struct Hold {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  tcp::endpoint server;
  std::string host, target;
  int n = 0;
  std::atomic<int> connected{0};
  std::atomic<int> everConnected{0};
  Clock::time_point start = Clock::now();
  std::atomic<bool> lost{false};
  Clock::time_point firstLoss;
  std::mutex mu;  // guards firstLoss and the printing
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(Hold& h, int idx)
      : h_(h), idx_(idx), key_(agentKey(idx)), strand_(asio::make_strand(h.io)), timer_(strand_) {}

  void Connect() {
    ws_ = std::make_unique<Ws>(strand_, h_.ctx);
    auto& sock = beast::get_lowest_layer(*ws_);
    beast::error_code ec;
    sock.socket().open(tcp::v4(), ec);
    const auto src = asio::ip::make_address_v4("127.0.0." + std::to_string(2 + idx_ % 8));
    sock.socket().bind(tcp::endpoint(src, 0), ec);
    if (ec) return retry();
    sock.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    sock.async_connect(h_.server, [self](beast::error_code ec) {
      if (ec) return self->retry();
      self->ws_->next_layer().async_handshake(
          ssl::stream_base::client, [self](beast::error_code ec) {
            if (ec) return self->retry();
            self->ws_->async_handshake(self->h_.host, self->h_.target + agentName(self->idx_),
                                       [self](beast::error_code ec) {
                                         if (ec) return self->retry();
                                         self->readChallenge();
                                       });
          });
    });
  }

 private:
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  void readChallenge() {
    auto self = shared_from_this();
    ws_->async_read(buf_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->retry();
      protocol::Envelope e;
      (void)protocol::Unmarshal(beast::buffers_to_string(self->buf_.data()), &e);
      self->buf_.consume(self->buf_.size());
      if (e.Type != "hello") return self->retry();
      const std::string name = agentName(self->idx_);
      auto sig = crypto::Ed25519Sign(self->key_.view(), name + "|" + e.ReqID);
      protocol::HelloRequest h{"v1 " + util::Base64Encode(*sig),
                               util::HexEncode(self->key_.sub(32, 32)),
                               name,
                               "v0.6.2",
                               "bench",
                               "linux",
                               "amd64"};
      auto text = protocol::Marshal(protocol::Envelope{"hello", "", protocol::Marshal(h)});
      self->out_ = *text + "\n";
      self->ws_->async_write(asio::buffer(self->out_), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->retry();
        self->ws_->async_read(self->buf_, [self](beast::error_code ec, std::size_t) {
          if (ec) return self->retry();
          protocol::Envelope e;
          protocol::HelloResponse r;
          (void)protocol::Unmarshal(beast::buffers_to_string(self->buf_.data()), &e);
          self->buf_.consume(self->buf_.size());
          if (!protocol::Unmarshal(e.Payload, &r).ok() || !r.OK) return self->retry();
          self->up();
        });
      });
    });
  }

  void up() {
    up_ = true;
    backoff_ = std::chrono::seconds(2);
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(90), false});
    const int now = ++h_.connected;
    if (now == h_.n) {
      std::lock_guard lock(h_.mu);
      const double since =
          std::chrono::duration<double>(Clock::now() - (h_.lost ? h_.firstLoss : h_.start)).count();
      std::printf("%s %d %.2f\n", h_.lost ? "reconnected" : "connected", h_.n, since);
      std::fflush(stdout);
      h_.lost = false;
    }
    ping();
    read();
  }

  void ping() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(30));
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || !self->up_) return;
      self->ws_->async_ping({}, [self](beast::error_code) {});
      self->ping();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_->async_read(buf_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->retry();
      protocol::Envelope e;
      (void)protocol::Unmarshal(beast::buffers_to_string(self->buf_.data()), &e);
      self->buf_.consume(self->buf_.size());
      if (e.Type == "exec" && self->idx_ == 0) {
        protocol::ExecResult r;
        r.Stdout = "ok\n";
        self->out_ =
            *protocol::Marshal(protocol::Envelope{"exec_result", e.ReqID, protocol::Marshal(r)}) +
            "\n";
        self->ws_->async_write(asio::buffer(self->out_),
                               [self](beast::error_code, std::size_t) { self->read(); });
        return;
      }
      self->read();
    });
  }

  // The agents' own backoff: 2 s doubling to 120 s, each wait 0.75-1.25 times
  // it.
  void retry() {
    if (up_) {
      up_ = false;
      if (h_.connected-- == h_.n) {
        std::lock_guard lock(h_.mu);
        if (!h_.lost) {
          h_.lost = true;
          h_.firstLoss = Clock::now();
        }
      }
    }
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_);
    std::uniform_int_distribution<long> jitter(0, base.count() / 2);
    const auto wait = base - base / 4 + std::chrono::milliseconds(jitter(rng));
    backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, std::chrono::seconds(120));
    auto self = shared_from_this();
    timer_.expires_after(wait);
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->Connect();
    });
  }

  Hold& h_;
  const int idx_;
  crypto::SecretBytes key_;
  asio::strand<asio::io_context::executor_type> strand_;  // every handler of this agent
  asio::steady_timer timer_;
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buf_;
  std::string out_;
  bool up_ = false;
  std::chrono::seconds backoff_{2};
};

int hold(const std::string& url, int n) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  Hold h;
  h.n = n;
  h.ctx.set_verify_mode(ssl::verify_none);  // the server's work is the same either way
  const std::string rest = url.substr(url.find("://") + 3);
  h.host = rest.substr(0, rest.find('/'));
  const auto colon = h.host.rfind(':');
  h.server = tcp::endpoint(asio::ip::make_address(h.host.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(h.host.substr(colon + 1))));
  h.target = "/v1/agent/ws?name=";
  std::vector<std::shared_ptr<Agent>> agents;
  for (int i = 0; i < n; ++i) agents.push_back(std::make_shared<Agent>(h, i));
  // Start them spread over a second or two, as agents started by hand would be.
  asio::steady_timer pace(h.io);
  int next = 0;
  std::function<void()> launch = [&] {
    for (int k = 0; k < 200 && next < n; ++k) agents[next++]->Connect();
    if (next < n) {
      pace.expires_after(std::chrono::milliseconds(20));
      pace.async_wait([&](beast::error_code) { launch(); });
    }
  };
  launch();
  auto guard = asio::make_work_guard(h.io);
  std::thread second([&] { h.io.run(); });
  h.io.run();
  second.join();
  return 0;
}

int latency(const std::string& url, const std::string& key, int count, const std::string& caFile) {
  std::vector<double> ms;
  net::RequestOptions o;
  o.transport.proxy = net::ProxyConfig{};
  std::ifstream ca(caFile);
  o.transport.extra_ca_pem.assign(std::istreambuf_iterator<char>(ca),
                                  std::istreambuf_iterator<char>());
  o.timeout = std::chrono::seconds(60);
  for (int i = 0; i < count; ++i) {
    net::Request r;
    r.method = "POST";
    r.url = url + "/v1/exec";
    r.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    r.body = "{\"command\":\"true\",\"machine\":\"bench-0\"}";
    const auto t0 = Clock::now();
    auto res = net::Do(r, o);
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "loadgen: exec failed: %s\n",
                   res ? res->body.c_str() : res.error().message().c_str());
      return 1;
    }
    ms.push_back(d);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
  std::printf("latency n=%d median %.2f ms p10 %.2f p90 %.2f\n", count, pct(0.5), pct(0.1),
              pct(0.9));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "enroll") return enroll(a[1], std::stoi(a[2]));
  if (a.size() == 3 && a[0] == "hold") return hold(a[1], std::stoi(a[2]));
  if (a.size() == 5 && a[0] == "latency") return latency(a[1], a[2], std::stoi(a[3]), a[4]);
  std::fprintf(stderr,
               "usage: loadgen enroll DIR N | hold WSS_URL N | latency "
               "URL KEY COUNT CA_PEM\n");
  return 2;
}
