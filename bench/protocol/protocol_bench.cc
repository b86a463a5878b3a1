// Wire protocol costs: a large exec_result through encoding and decoding, and
// stream_out frames from a writer to a reader over loopback WebSocket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "net/server.h"
#include "platform/memory.h"
#include "protocol/records.h"
#include "protocol/wsconn.h"
#include "util/codec.h"

namespace vesk::protocol {
namespace {

// Command-like output: lines of text with quotes, tabs and a few non-ASCII
// characters, 8 MiB in all.
std::string sampleOutput(std::size_t n) {
  const std::string line =
      "2024-01-01\t\"C:\\Windows\\System32\" <DIR> caf\xC3\xA9 & more output text\r\n";
  std::string out;
  out.reserve(n);
  while (out.size() + line.size() <= n) out += line;
  out.append(n - out.size(), 'x');
  return out;
}

void BM_ExecResultEnvelope8MiB(benchmark::State& state) {
  platform::KeepLargeBuffers();  // as the executable does at start
  ExecResult r;
  r.ExitCode = 0;
  r.SetOutput(sampleOutput(8u << 20), "warning\n");
  for (auto _ : state) {
    const std::string payload = Marshal(r);
    auto frame = Marshal(Envelope{std::string(kTypeExecResult), "req-1", payload});
    if (!frame.ok()) state.SkipWithError("frame");
    frame->push_back('\n');
    Envelope e;
    if (!Unmarshal(*frame, &e).ok()) state.SkipWithError("envelope");
    ExecResult back;
    if (!Unmarshal(e.Payload, &back).ok()) state.SkipWithError("result");
    auto out = back.Output();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.Stdout.size()));
}
BENCHMARK(BM_ExecResultEnvelope8MiB)->Unit(benchmark::kMillisecond);

// The same path with each step handing its text on instead of copying it:
// the frame is built around the payload in its storage (plus its line
// feed), the reader's frame becomes the payload, the payload the
// output text and the output text the bytes for display.
void BM_ExecResultEnvelope8MiBOwned(benchmark::State& state) {
  ExecResult r;
  r.ExitCode = 0;
  r.SetOutput(sampleOutput(8u << 20), "warning\n");
  for (auto _ : state) {
    auto frame = Marshal(Envelope{std::string(kTypeExecResult), "req-1", Marshal(r)});
    if (!frame.ok()) state.SkipWithError("frame");
    frame->push_back('\n');
    Envelope e;
    if (!UnmarshalOwned(std::move(*frame), &e).ok()) state.SkipWithError("envelope");
    ExecResult back;
    if (!UnmarshalOwned(std::move(e.Payload), &back).ok()) state.SkipWithError("result");
    auto out = std::move(back).Output();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.Stdout.size()));
}
BENCHMARK(BM_ExecResultEnvelope8MiBOwned)->Unit(benchmark::kMillisecond);

void BM_StreamOut32KiBOverLoopback(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  std::int64_t received = 0;
  net::Server server(net::ServerOptions{});
  server.HandleWebSocket(
      "/ws", {nullptr, [&](const net::ServerRequest&, net::WebSocket& ws) {
                for (;;) {
                  auto msg = ws.Read();
                  if (!msg) return;
                  Envelope e;
                  StreamOut so;
                  if (!Unmarshal(msg->data, &e).ok() || !Unmarshal(e.Payload, &so).ok()) {
                    return;
                  }
                  auto bytes = util::Base64Decode(so.B64);
                  std::lock_guard<std::mutex> lock(m);
                  received += bytes ? static_cast<std::int64_t>(bytes->size()) : 0;
                  cv.notify_all();
                }
              }});
  if (!server.Start().ok()) return state.SkipWithError("server");
  auto ws = net::Dial(server.BaseUrl(true) + "/ws", net::DialOptions{});
  if (!ws.ok()) return state.SkipWithError("dial");
  WSConn conn(std::move(*ws));
  const std::string chunk = sampleOutput(32u << 10);
  std::int64_t sent = 0;
  for (auto _ : state) {
    // What a stream's output reader does per chunk.
    StreamOut so{"stdout", util::Base64Encode(chunk)};
    if (!conn.WriteEnvelope(kTypeStreamOut, "stream-1", Marshal(so)).ok()) {
      return state.SkipWithError("write");
    }
    sent += static_cast<std::int64_t>(chunk.size());
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return received >= sent; });
  }
  state.SetBytesProcessed(sent);
  conn.Close();
  server.Stop();
}
BENCHMARK(BM_StreamOut32KiBOverLoopback)->UseRealTime();

}  // namespace
}  // namespace vesk::protocol
