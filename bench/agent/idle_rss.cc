// Resident memory of a real `vesk run` at idle: after 1000 and 10,000 small
// commands, and within 10 seconds after a burst of 8 MiB outputs.
//   build/agent_idle_rss [build/vesk]
// Prints one line per sample: "<label> <VmRSS in KiB>".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "agent/control_plane.h"
#include "agent/state.h"
#include "fixture/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vesk::agent::testing::ControlPlane;
using vesk::agent::testing::Peer;

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool runCommands(Peer& p, int n, const std::string& payload) {
  int sent = 0, done = 0;
  for (; sent < std::min(n, 8); ++sent) p.Send("exec", std::to_string(sent), payload);
  while (done < n) {
    auto r = p.Read();
    if (!r) return false;
    if (r->Type != "exec_result") continue;
    ++done;
    if (sent < n) p.Send("exec", std::to_string(sent++), payload);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string vesk = argc > 1 ? argv[1] : "build/vesk";
  vesk::testing::TempDir state;
  ControlPlane cp;
  if (!vesk::agent::SaveConfig(state.path(),
                               vesk::agent::Config{cp.Url(), "bench-agent", cp.ServerKeyHex()})) {
    std::fprintf(stderr, "cannot write config\n");
    return 1;
  }
  ::setenv("VESK_STATE_DIR", state.path().c_str(), 1);
  const char* args[] = {vesk.c_str(), "run", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, vesk.c_str(), &fa, nullptr, const_cast<char* const*>(args), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", vesk.c_str());
    return 1;
  }
  Peer* p = cp.NextPeer();
  if (p == nullptr) return 1;
  p->Hello(&cp.ServerKey());
  std::this_thread::sleep_for(3s);
  std::printf("connected-idle %ld\n", rssKiB(pid));

  const std::string small = R"({"command":"echo hello"})";
  int done = 0;
  for (int target : {1000, 10000}) {
    if (!runCommands(*p, target - done, small)) return 1;
    done = target;
    std::this_thread::sleep_for(4s);
    std::printf("after-%d-commands %ld\n", target, rssKiB(pid));
  }
  if (!runCommands(*p, 16, R"({"command":"head -c 8388608 /dev/zero | tr '\\0' a"})")) return 1;
  std::printf("right-after-8MiB-burst %ld\n", rssKiB(pid));
  for (int s = 1; s <= 10; ++s) {
    std::this_thread::sleep_for(1s);
    std::printf("burst+%ds %ld\n", s, rssKiB(pid));
  }
  std::fflush(stdout);
  p->Send("revoked", "");
  int st = 0;
  ::waitpid(pid, &st, 0);
  cp.Release(p);
  return 0;
}
