// Wire protocol costs: a large exec_result through encoding and decoding,
// stream_out frames from a writer to a reader over loopback WebSocket, and
// each process's share of a stream_out frame.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "json/word.h"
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

// Base64 of one stream chunk, against the one-character-per-lookup codec it
// replaced (kept here as the baseline).
namespace baseline {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
std::string encode(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::string out((n + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    o[0] = kB64[(v >> 18) & 63];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
  }
  if (n - i > 0) {
    unsigned v = (p[i] << 16) | (n - i == 2 ? p[i + 1] << 8 : 0);
    o[0] = kB64[(v >> 18) & 63];
    o[1] = kB64[(v >> 12) & 63];
    if (n - i == 2) o[2] = kB64[(v >> 6) & 63];
  }
  return out;
}
// Unpadded input only, which is what the bench feeds it.
std::optional<std::string> decode(std::string_view text) {
  static const auto kValues = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos ||
      text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  const auto value = [](char c) { return kValues[static_cast<unsigned char>(c)]; };
  for (std::size_t i = 0; i < text.size(); i += 4, o += 3) {
    int a = value(text[i]), b = value(text[i + 1]), c = value(text[i + 2]), d = value(text[i + 3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  return out;
}
}  // namespace baseline

// 32769 bytes: a whole number of triples, so the baseline decoder's
// unpadded-only shortcut holds.
constexpr std::size_t kChunkBytes = 32769;

void BM_Base64Encode32KiB(benchmark::State& state) {
  const std::string chunk = sampleOutput(kChunkBytes);
  const bool fast = state.range(0) == 1;
  for (auto _ : state) {
    auto text = fast ? util::Base64Encode(chunk) : baseline::encode(chunk);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  state.SetLabel(fast ? "current" : "baseline");
}
BENCHMARK(BM_Base64Encode32KiB)->Arg(0)->Arg(1);

void BM_Base64Decode32KiB(benchmark::State& state) {
  const std::string text = util::Base64Encode(sampleOutput(kChunkBytes));
  if (baseline::decode(text) != util::Base64Decode(text)) return state.SkipWithError("mismatch");
  const bool fast = state.range(0) == 1;
  for (auto _ : state) {
    auto bytes = fast ? util::Base64Decode(text) : baseline::decode(text);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
  state.SetLabel(fast ? "current" : "baseline");
}
BENCHMARK(BM_Base64Decode32KiB)->Arg(0)->Arg(1);

// The work each process does per stream_out frame of one 32 KiB read, the
// way it was done before (0, "baseline") and now (1, "current"):
//   agent:   encode the read into a frame;
//   relay:   decode the agent's frame and encode the console's;
//   console: decode the frame and its base64.
// Output of a real command: text with quotes, tabs and non-ASCII bytes.
constexpr std::size_t kReadBytes = 32u << 10;

std::string agentFrame(const std::string& chunk, bool current) {
  if (current) return StreamOutFrame("stream-1", "stdout", chunk);
  auto frame = Marshal(Envelope{std::string(kTypeStreamOut), "stream-1",
                                Marshal(StreamOut{"stdout", util::Base64Encode(chunk)})});
  frame->push_back('\n');
  return std::move(*frame);
}

void label(benchmark::State& state, bool current) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
  state.SetLabel(current ? "current" : "baseline");
}

void BM_StreamFrameAgent(benchmark::State& state) {
  const std::string chunk = sampleOutput(kReadBytes);
  const bool current = state.range(0) == 1;
  for (auto _ : state) {
    std::string frame = agentFrame(chunk, current);
    benchmark::DoNotOptimize(frame.data());
  }
  label(state, current);
}
BENCHMARK(BM_StreamFrameAgent)->Arg(0)->Arg(1);

// The relay: the message copied out (0, "baseline"), taken over and built
// around in its storage (1, "owned"), or read in place and copied once into
// the console's frame (2, "current", what vesk-server does).
void BM_StreamFrameRelay(benchmark::State& state) {
  const std::string in = agentFrame(sampleOutput(kReadBytes), true);
  const auto kind = state.range(0);
  for (auto _ : state) {
    std::string out;
    if (kind == 2) {
      EnvelopeView env;
      if (!Unmarshal(in, &env).ok()) return state.SkipWithError("decode");
      out = MarshalValidated(env.Type, "", env.Payload);
    } else {
      Envelope env;
      if (!UnmarshalOwned(std::string(in), &env).ok()) return state.SkipWithError("decode");
      out = kind == 1 ? MarshalValidated(Envelope{env.Type, "", std::move(env.Payload)})
                      : *Marshal(Envelope{env.Type, "", std::move(env.Payload)});
    }
    out += '\n';
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
  state.SetLabel(kind == 0 ? "baseline" : kind == 1 ? "owned" : "current");
}
BENCHMARK(BM_StreamFrameRelay)->Arg(0)->Arg(1)->Arg(2);

void BM_StreamFrameConsole(benchmark::State& state) {
  const std::string in = agentFrame(sampleOutput(kReadBytes), true);
  const bool current = state.range(0) == 1;
  for (auto _ : state) {
    Envelope env;
    if (!UnmarshalOwned(std::string(in), &env).ok()) return state.SkipWithError("decode");
    std::optional<std::string> bytes;
    if (current) {
      auto chunk = DecodeStreamOut(env.Payload);
      if (chunk) bytes = std::move(chunk->Bytes);
    } else {
      StreamOut out;
      if (Unmarshal(env.Payload, &out).ok()) bytes = util::Base64Decode(out.B64);
    }
    if (!bytes || bytes->size() != kReadBytes) return state.SkipWithError("chunk");
    benchmark::DoNotOptimize(bytes->data());
  }
  label(state, current);
}
BENCHMARK(BM_StreamFrameConsole)->Arg(0)->Arg(1);

// Finding the end of a long string value: 44 KiB of base64 (what a 32 KiB
// stream chunk becomes) with no stop inside, eight bytes per step (0, the
// first scanner), sixteen-byte vectors (1, the scanner for short strings)
// and the current scanner, vector blocks where the processor has them (2).
namespace baseline {
std::size_t nextStop(const char* p, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    if (std::uint64_t m = json::word::stopBytes(json::word::load8(p + i)); m != 0)
      return i + json::word::firstByte(m);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}
}  // namespace baseline

void BM_JsonStringScan(benchmark::State& state) {
  const std::string text = util::Base64Encode(sampleOutput(kReadBytes)) + "\"";
  const auto kind = state.range(0);
  const char* p = text.data();
  for (auto _ : state) {
    std::size_t end = kind == 0   ? baseline::nextStop(p, 0, text.size())
                      : kind == 1 ? json::word::NextStopShort(p, 0, text.size())
                                  : json::word::NextStop(p, 0, text.size());
    if (end != text.size() - 1) return state.SkipWithError("missed the quote");
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kind == 0 ? "words" : kind == 1 ? "vectors" : "current");
}
BENCHMARK(BM_JsonStringScan)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace vesk::protocol
