#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

struct Captured {
  util::Result<RunOutcome> outcome = util::Error::New("not run");
  std::string out, err;
};

Captured runCaptured(Command cmd, std::chrono::nanoseconds limit = 60s,
                     std::chrono::nanoseconds drain = 30s) {
  Captured c;
  if (cmd.env.empty()) cmd.env = Environ();
  c.outcome = Run(
      std::move(cmd), ProcessClock::now() + limit, drain,
      [&](std::string_view b) { c.out.append(b); }, [&](std::string_view b) { c.err.append(b); });
  return c;
}

Command shell(std::string script) { return Command{"sh", {"-c", std::move(script)}, {}}; }

TEST(Run, CapturesBothStreamsAndTheStatus) {
  auto c = runCaptured(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(c.outcome) << c.outcome.error().message();
  EXPECT_EQ(3, c.outcome->status.code);
  EXPECT_EQ(0, c.outcome->status.signal);
  EXPECT_FALSE(c.outcome->timed_out);
  EXPECT_EQ("out", c.out);
  EXPECT_EQ("err", c.err);
}

TEST(Run, ASignalDeathIs128PlusTheSignal) {
  auto c = runCaptured(shell("kill -TERM $$"));
  ASSERT_TRUE(c.outcome);
  EXPECT_EQ(128 + SIGTERM, c.outcome->status.code);
  EXPECT_EQ(SIGTERM, c.outcome->status.signal);
}

TEST(Run, ArgumentsAndEnvironmentArePassedExactly) {
  Command cmd{"printf", {"%s|%s|%s", "a b", "", "$HOME"}, {"ONLY=1"}};
  auto c = runCaptured(cmd);
  ASSERT_TRUE(c.outcome) << c.outcome.error().message();
  EXPECT_EQ("a b||$HOME", c.out);

  auto env = runCaptured(Command{"/usr/bin/env", {}, {"ONLY=1", "B=x y"}});
  ASSERT_TRUE(env.outcome);
  EXPECT_EQ("ONLY=1\nB=x y\n", env.out);
}

TEST(Run, ProgramsThatCannotStart) {
  auto missing = runCaptured(Command{"no-such-program-vesk", {}, {}});
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ("exec: \"no-such-program-vesk\": executable file not found in PATH",
            missing.outcome.error().message());

  auto notExec = runCaptured(Command{"/etc/passwd", {}, {}});
  ASSERT_FALSE(notExec.outcome);
  EXPECT_EQ("fork/exec /etc/passwd: permission denied", notExec.outcome.error().message());
}

TEST(Run, TheDeadlineKillsTheWholeGroup) {
  // The background sleep holds both pipes: only a kill of the whole group
  // closes them before the 30-second drain runs out.
  auto c = runCaptured(shell("sleep 1000 & echo started; exec sleep 1000"), 300ms);
  ASSERT_TRUE(c.outcome) << c.outcome.error().message();
  EXPECT_TRUE(c.outcome->timed_out);
  EXPECT_EQ(SIGKILL, c.outcome->status.signal);
  EXPECT_EQ("started\n", c.out);
}

TEST(Run, PipesHeldAfterExitFailAfterTheDrain) {
  auto c = runCaptured(shell("sleep 3 & echo done"), 60s, 200ms);
  ASSERT_FALSE(c.outcome);
  EXPECT_EQ("output pipes still open 200ms after the process exited", c.outcome.error().message());
  EXPECT_EQ("done\n", c.out);
}

TEST(ChildProcess, StartsCleanEvenFromABlockedProcess) {
  // The agent blocks the interrupt signals in every thread and ignores
  // SIGPIPE; its commands must not inherit either, nor a stray descriptor.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  IgnoreBrokenPipe();
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(stray, 3);

  auto status = runCaptured(Command{"cat", {"/proc/self/status"}, {}});
  auto fds = runCaptured(shell("test -e /proc/$$/fd/" + std::to_string(stray) +
                               " && echo leaked || echo clean; readlink /proc/$$/fd/0;"
                               " echo $$; cut -d' ' -f5 /proc/$$/stat"));
  ::close(stray);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status.outcome);
  EXPECT_NE(std::string::npos, status.out.find("SigBlk:\t0000000000000000\n")) << status.out;
  // Signals 32 and 33 are the C library's own and stay as it sets them.
  auto ign = status.out.find("SigIgn:\t");
  ASSERT_NE(std::string::npos, ign);
  const unsigned long long ignored = std::stoull(status.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(0u, ignored & ~(3ULL << 31)) << status.out;
  ASSERT_TRUE(fds.outcome);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = fds.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(fds.out.substr(pos, nl - pos));
  }
  ASSERT_EQ(4u, lines.size()) << fds.out;
  EXPECT_EQ("clean", lines[0]);
  EXPECT_EQ("/dev/null", lines[1]);
  EXPECT_EQ(lines[2], lines[3]) << "the child leads its own process group";
}

TEST(ChildProcess, PipesCarryInputAndOutput) {
  auto child = ChildProcess::Start(Command{"cat", {}, Environ(), Stdio::kPipe, Stdio::kPipe});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->Stdin()->Write("hello\n"));
  child->Stdin()->Close();
  std::string got;
  char buf[4];
  for (;;) {
    auto n = child->Stdout()->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ("hello\n", got);
  EXPECT_EQ(nullptr, child->Stderr());
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(0, st->code);
  // A writer whose reader has gone gets an error, not a signal.
  IgnoreBrokenPipe();
  auto gone = ChildProcess::Start(Command{"true", {}, {}, Stdio::kPipe});
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Wait());
  auto w = gone->Stdin()->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ("write: broken pipe", w.error().message());
}

TEST(ChildProcess, CloseWakesABlockedReadAndKillEndsTheChild) {
  auto child = ChildProcess::Start(Command{"sleep", {"1000"}, {}, Stdio::kNull, Stdio::kPipe});
  ASSERT_TRUE(child);
  auto out = child->Stdout();
  util::Result<std::size_t> read = std::size_t{99};
  std::thread reader([&] {
    char buf[16];
    read = out->Read(buf, sizeof buf);
  });
  EXPECT_TRUE(util::Is(child->Wait(ProcessClock::now() + 50ms).error(), ErrWaitTimeout));
  out->Close();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(util::Is(read.error(), ErrPipeClosed));
  child->Kill();
  child->Kill();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(SIGKILL, st->signal);
  child->Kill();  // after reaping: nothing
}

int countOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

int countThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ChildProcess, AThousandCommandsLeaveNoDescriptorChildOrThread) {
  IgnoreBrokenPipe();
  const int fdsBefore = countOpenFds();
  const int threadsBefore = countThreads();
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    switch (i % 5) {
      case 0: {
        auto c = runCaptured(Command{"true", {}, {}});
        ASSERT_TRUE(c.outcome);
        break;
      }
      case 1: {  // killed
        auto child = ChildProcess::Start(
            Command{"sleep", {"100"}, {}, Stdio::kPipe, Stdio::kPipe, Stdio::kPipe});
        ASSERT_TRUE(child);
        child->Kill();
        ASSERT_TRUE(child->Wait());
        break;
      }
      case 2: {  // timed out
        auto c = runCaptured(Command{"sleep", {"100"}, {}}, 1ms);
        ASSERT_TRUE(c.outcome);
        EXPECT_TRUE(c.outcome->timed_out);
        break;
      }
      case 3: {  // dropped while running: the destructor kills and reaps
        auto child = ChildProcess::Start(Command{"cat", {}, {}, Stdio::kPipe, Stdio::kPipe});
        ASSERT_TRUE(child);
        break;
      }
      default: {
        auto c = runCaptured(Command{"no-such-program-vesk", {}, {}});
        ASSERT_FALSE(c.outcome);
      }
    }
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
  EXPECT_EQ(threadsBefore, countThreads());
  errno = 0;
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)) << "an unreaped child is left";
  EXPECT_EQ(ECHILD, errno);
}

TEST(WindowsCommandLine, QuotesAsTheRuntimeSplits) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{"powershell", "-Command", "dir"}, "powershell -Command dir"},
      {{"cmd", "/c", ""}, "cmd /c \"\""},
      {{"a b", "tab\there"}, "\"a b\" \"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"back\\slash"}, "back\\slash"},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, WindowsCommandLine(c.args));
  }
}

}  // namespace
}  // namespace vesk::platform
