// The agent's cost per command and its stream relay, against a scripted
// control plane on loopback, beside baselines measured in the same run:
//   BM_BareSpawn          posix_spawn + wait of `sh -c true`
//   BM_AgentOneShot       exec frame in -> exec_result out for `true` (sh -c)
//   BM_Xargs200           xargs -P8 -n1 sh -c true over 200 lines
//   BM_Agent200           200 exec frames, 8 in flight
//   BM_StreamRelay        `head -c <n> /dev/zero` streamed over TLS to a reader
//                         that decodes every stream_out
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/control_plane.h"
#include "util/codec.h"

extern char** environ;

namespace vesk::agent {
namespace {

using testing::ControlPlane;
using testing::LoopUnderTest;
using testing::Peer;

int spawnWait(std::vector<const char*> argv, int stdinFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  argv.push_back(nullptr);
  pid_t pid;
  int rc =
      posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (spawnWait({"sh", "-c", "true"}) != 0) return state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_BareSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An agent loop in this process, connected to a peer the benchmark drives.
struct Agent {
  explicit Agent(bool tls = false) : cp(tls), loop(cp) {
    util::SetLogSink([](std::string_view) {});
    loop.Start();
    peer = cp.NextPeer();
    if (peer != nullptr) peer->Hello(&cp.ServerKey());
  }
  ~Agent() {
    loop.Stop();
    if (peer != nullptr) cp.Release(peer);
  }
  ControlPlane cp;
  LoopUnderTest loop;
  Peer* peer = nullptr;
};

void BM_AgentOneShot(benchmark::State& state) {
  Agent a;
  if (a.peer == nullptr) return state.SkipWithError("no connection");
  for (auto _ : state) {
    a.peer->Send("exec", "1", R"({"command":"true"})");
    auto r = a.peer->Read();
    if (!r || r->Type != "exec_result") return state.SkipWithError("no result");
  }
}
BENCHMARK(BM_AgentOneShot)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Xargs200(benchmark::State& state) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += std::to_string(i) + "\n";
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    // 200 short lines fit in the pipe's buffer.
    (void)!write(fds[1], lines.data(), lines.size());
    close(fds[1]);
    int st = spawnWait({"xargs", "-P8", "-n1", "sh", "-c", "true"}, fds[0]);
    close(fds[0]);
    if (st != 0) return state.SkipWithError("xargs failed");
  }
}
BENCHMARK(BM_Xargs200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Agent200(benchmark::State& state) {
  Agent a;
  if (a.peer == nullptr) return state.SkipWithError("no connection");
  for (auto _ : state) {
    int sent = 0, done = 0;
    for (; sent < 8; ++sent) a.peer->Send("exec", std::to_string(sent), R"({"command":"true"})");
    while (done < 200) {
      auto r = a.peer->Read();
      if (!r || r->Type != "exec_result") return state.SkipWithError("no result");
      ++done;
      if (sent < 200) a.peer->Send("exec", std::to_string(sent++), R"({"command":"true"})");
    }
  }
}
BENCHMARK(BM_Agent200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamRelay(benchmark::State& state) {
  Agent a(/*tls=*/true);
  if (a.peer == nullptr) return state.SkipWithError("no connection");
  const std::string cmd =
      R"({"command":"head -c )" + std::to_string(state.range(0)) + R"( /dev/zero"})";
  std::int64_t total = 0;
  for (auto _ : state) {
    a.peer->Send("exec_stream", "s", cmd);
    std::int64_t got = 0;
    for (;;) {
      auto e = a.peer->Read();
      if (!e) return state.SkipWithError("connection ended");
      if (e->Type == "stream_end") break;
      protocol::StreamOut o;
      if (!protocol::Unmarshal(e->Payload, &o)) return state.SkipWithError("bad stream_out");
      auto bytes = util::Base64Decode(o.B64);
      if (!bytes) return state.SkipWithError("bad base64");
      got += static_cast<std::int64_t>(bytes->size());
    }
    if (got != state.range(0)) return state.SkipWithError("short stream");
    total += got;
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_StreamRelay)
    ->Arg(256 << 20)
    ->Arg(1 << 30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vesk::agent

BENCHMARK_MAIN();
