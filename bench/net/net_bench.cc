// Loopback cost of the blocking front ends over the shared I/O threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/http.h"
#include "net/server.h"
#include "net/websocket.h"

namespace vesk::net {
namespace {

DialOptions direct() {
  DialOptions o;
  o.transport.proxy = ProxyConfig{};
  return o;
}

void echo(const ServerRequest&, WebSocket& ws) {
  for (;;) {
    auto m = ws.Read();
    if (!m || !ws.WriteText(m->data)) return;
  }
}

// One message out and its echo back, per iteration.
void BM_WebSocketEcho(benchmark::State& state) {
  Server server{ServerOptions{}};
  server.HandleWebSocket("/ws", {nullptr, echo});
  if (!server.Start()) return state.SkipWithError("server start failed");
  auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
  if (!ws) return state.SkipWithError(ws.error().message().c_str());
  const std::string msg(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!(*ws)->WriteText(msg)) return state.SkipWithError("write failed");
    auto m = (*ws)->Read();
    if (!m) return state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m->data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_WebSocketEcho)->Arg(64)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Messages one way, from a writer to a reader, as a stream's output travels:
// 44 KiB text messages (a 32 KiB chunk in base64 and its frame). The CPU
// column is the whole process's, both ends and the I/O threads included.
void BM_WebSocketOneWay(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t received = 0;
  Server server{ServerOptions{}};
  server.HandleWebSocket("/ws", {nullptr, [&](const ServerRequest&, WebSocket& ws) {
                                   for (;;) {
                                     auto m = ws.Read();
                                     if (!m) return;
                                     std::lock_guard lock(mu);
                                     received += static_cast<std::int64_t>(m->data.size());
                                     cv.notify_all();
                                   }
                                 }});
  if (!server.Start()) return state.SkipWithError("server start failed");
  auto ws = Dial(server.BaseUrl(true) + "/ws", direct());
  if (!ws) return state.SkipWithError(ws.error().message().c_str());
  const std::string msg(static_cast<std::size_t>(state.range(0)), 'x');
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (!(*ws)->WriteText(msg)) return state.SkipWithError("write failed");
    sent += static_cast<std::int64_t>(msg.size());
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return received >= sent; });
  state.SetBytesProcessed(sent);
}
BENCHMARK(BM_WebSocketOneWay)->Arg(44 << 10)->UseRealTime()->MeasureProcessCPUTime();

// A whole request on a fresh connection, as every client request is made.
void BM_HttpRequest(benchmark::State& state) {
  Server server{ServerOptions{}};
  server.Handle("/", [](const ServerRequest&) { return ServerResponse{200, {}, "{}"}; });
  if (!server.Start()) return state.SkipWithError("server start failed");
  RequestOptions o;
  o.transport.proxy = ProxyConfig{};
  const Request req{"POST", server.BaseUrl() + "/", {}, std::string("{\"a\":1}")};
  for (auto _ : state) {
    auto res = Do(req, o);
    if (!res) return state.SkipWithError(res.error().message().c_str());
  }
}
BENCHMARK(BM_HttpRequest)->UseRealTime();

}  // namespace
}  // namespace vesk::net
