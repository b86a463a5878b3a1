#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/posix/fd.h"
#include "platform/posix/spawn_attrs.h"
#include "util/duration.h"
#include "util/format.h"

extern char** environ;

namespace vesk::platform {

const util::Error ErrPipeClosed = util::Error::Sentinel("use of closed pipe");
const util::Error ErrWaitTimeout = util::Error::Sentinel("wait: deadline passed");

namespace {

int msUntil(ProcessClock::time_point t) {
  if (t == ProcessClock::time_point::max()) return -1;
  auto now = ProcessClock::now();
  if (t <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = 128 + s.signal;
  }
  return s;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

util::Result<std::string> LookPath(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    for (;;) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return util::Errorf("exec: %q: executable file not found in PATH", name);
}

// --- Pipe -------------------------------------------------------------------

struct Pipe::State {
  std::mutex mu;  // guards fd, wake, closed, users
  int fd = -1;    // non-blocking
  int wake = -1;  // eventfd made on the first wait, signalled by Close
  bool closed = false;
  int users = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // Registers a call; false after Close.
  bool enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return false;
    ++users;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu);
    if (--users == 0 && closed) releaseLocked();
  }
  void releaseLocked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Waits until fd is ready for `events` or Close is called; false on Close.
  bool waitReady(short events) {
    int w;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return false;
      if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      w = wake;
    }
    pollfd p[2] = {{fd, events, 0}, {w, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, w >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    std::lock_guard<std::mutex> lock(mu);
    return !closed;
  }
};

Pipe::~Pipe() { Close(); }

util::Result<std::size_t> Pipe::Read(char* buf, std::size_t n) {
  State& s = *state_;
  if (!s.enter()) return ErrPipeClosed;
  util::Result<std::size_t> result = std::size_t{0};
  for (;;) {
    ssize_t got = ::read(s.fd, buf, n);
    if (got >= 0) {
      result = static_cast<std::size_t>(got);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (s.waitReady(POLLIN)) continue;
      result = ErrPipeClosed;
      break;
    }
    result = util::Error::New("read: " + posix::ReasonText(errno));
    break;
  }
  s.leave();
  return result;
}

util::Status Pipe::Write(std::string_view data) {
  State& s = *state_;
  if (!s.enter()) return ErrPipeClosed;
  util::Status result;
  while (!data.empty()) {
    ssize_t put = ::write(s.fd, data.data(), data.size());
    if (put >= 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (s.waitReady(POLLOUT)) continue;
      result = ErrPipeClosed;
      break;
    }
    result = util::Error::New("write: " + posix::ReasonText(errno));
    break;
  }
  s.leave();
  return result;
}

void Pipe::Close() {
  if (!state_) return;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  if (s.users == 0) {
    s.releaseLocked();
  } else if (s.wake >= 0) {
    std::uint64_t one = 1;
    (void)!::write(s.wake, &one, sizeof one);
  }
}

// --- ChildProcess -----------------------------------------------------------

struct ChildProcess::State {
  pid_t pid = -1;
  posix::UniqueFd pidfd;  // readable once the child has ended; -1 when unavailable
  std::mutex mu;          // guards reaped, so that Kill never signals a reused pid
  bool reaped = false;
  ExitStatus status;
  std::shared_ptr<Pipe> in, out, err;
};

namespace {

std::shared_ptr<Pipe> makePipeEnd(posix::UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  auto st = std::make_shared<Pipe::State>();
  st->fd = fd.release();
  return std::make_shared<Pipe>(std::move(st));
}

// Waits until the child has ended, without reaping it. False when the
// deadline passed first.
bool awaitExit(ChildProcess::State& s, ProcessClock::time_point deadline) {
  if (s.pidfd) {
    pollfd p{s.pidfd.get(), POLLIN, 0};
    for (;;) {
      int n = ::poll(&p, 1, msUntil(deadline));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // let waitid report the problem
    }
  }
  // Without process descriptors: look now and then.
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r != 0 || info.si_pid != 0) return true;
    if (ProcessClock::now() >= deadline) return false;
    ::usleep(2000);
  }
}

util::Result<ExitStatus> reap(ChildProcess::State& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.reaped) return s.status;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(s.pid, &st, 0);
    if (r == s.pid) break;
    if (r < 0 && errno == EINTR) continue;
    s.reaped = true;
    return util::Error::New("wait: " + posix::ReasonText(errno));
  }
  s.reaped = true;
  s.status = fromWaitStatus(st);
  s.pidfd.reset();
  return s.status;
}

}  // namespace

util::Result<ChildProcess> ChildProcess::Start(const Command& cmd) {
  auto path = LookPath(cmd.program);
  if (!path) return path.error();

  posix::SpawnAttrs sa(/*own_group=*/true);

  auto st = std::make_unique<State>();
  posix::UniqueFd childEnds[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kNull) {
      ::posix_spawn_file_actions_addopen(sa.actions(), i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY,
                                         0);
      continue;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::Error::New("pipe: " + posix::ReasonText(errno));
    posix::UniqueFd r(fds[0]), w(fds[1]);
    posix::UniqueFd ours = i == 0 ? std::move(w) : std::move(r);
    childEnds[i] = i == 0 ? std::move(r) : std::move(w);
    ::posix_spawn_file_actions_adddup2(sa.actions(), childEnds[i].get(), i);
    auto end = makePipeEnd(std::move(ours));
    (i == 0 ? st->in : i == 1 ? st->out : st->err) = std::move(end);
  }
  // Nothing but the three: not the control-plane socket, not other
  // children's pipes, not state files, whatever a library forgot to mark.
  ::posix_spawn_file_actions_addclosefrom_np(sa.actions(), 3);

  auto argv = posix::CStrings(cmd.args, &cmd.program);
  auto envp = posix::CStrings(cmd.env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), sa.actions(), sa.attr(), argv.data(), envp.data());
  if (rc != 0) return util::Errorf("fork/exec %s: %s", *path, posix::ReasonText(rc));
  st->pid = pid;
  st->pidfd = posix::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return ChildProcess(std::move(st));
}

ChildProcess::ChildProcess(std::unique_ptr<State> s) : state_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : state_(std::move(other.state_)) {}
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    Kill();
    (void)reap(*state_);
  }
  state_.reset();
}

std::shared_ptr<Pipe> ChildProcess::Stdin() const { return state_ ? state_->in : nullptr; }
std::shared_ptr<Pipe> ChildProcess::Stdout() const { return state_ ? state_->out : nullptr; }
std::shared_ptr<Pipe> ChildProcess::Stderr() const { return state_ ? state_->err : nullptr; }

void ChildProcess::Kill() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->reaped) return;
  ::kill(-state_->pid, SIGKILL);
}

util::Result<ExitStatus> ChildProcess::Wait(ProcessClock::time_point deadline) {
  if (!state_) return util::Error::New("wait: no process");
  if (!awaitExit(*state_, deadline)) return ErrWaitTimeout;
  return reap(*state_);
}

// --- Run --------------------------------------------------------------------

util::Result<RunOutcome> Run(Command cmd, ProcessClock::time_point deadline,
                             std::chrono::nanoseconds drain,
                             const std::function<void(std::string_view)>& out,
                             const std::function<void(std::string_view)>& err) {
  cmd.in = Stdio::kNull;
  cmd.out = Stdio::kPipe;
  cmd.err = Stdio::kPipe;
  auto child = ChildProcess::Start(cmd);
  if (!child) return child.error();
  ChildProcess::State& s = *child->state_;
  RunOutcome outcome;
  bool exited = false;
  ProcessClock::time_point drainEnd = ProcessClock::time_point::max();
  std::shared_ptr<Pipe> pipes[2] = {s.out, s.err};
  const std::function<void(std::string_view)>* sinks[2] = {&out, &err};
  bool open[2] = {true, true};
  // Per call, not per thread: a thread_local buffer this size would be
  // allocated and zeroed for every thread the process starts.
  const auto buf = std::make_unique_for_overwrite<std::array<char, 65536>>();

  while (open[0] || open[1] || !exited) {
    pollfd p[3];
    int which[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      p[n] = {pipes[i]->state().fd, POLLIN, 0};
      which[n++] = i;
    }
    if (!exited) {
      p[n] = {s.pidfd ? s.pidfd.get() : -1, POLLIN, 0};
      which[n++] = 2;
    }
    ProcessClock::time_point until = exited              ? drainEnd
                                     : outcome.timed_out ? ProcessClock::time_point::max()
                                                         : deadline;
    int timeout = msUntil(until);
    if (!exited && !s.pidfd) timeout = timeout < 0 ? 5 : std::min(timeout, 5);
    int ready = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::Error::New("poll: " + posix::ReasonText(errno));
    }
    for (int k = 0; k < n; ++k) {
      if (which[k] == 2 || p[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(p[k].fd, buf->data(), buf->size());
      if (got > 0) {
        (*sinks[i])(std::string_view(buf->data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
        pipes[i]->Close();
      }
    }
    if (!exited) {
      bool ended = false;
      if (s.pidfd) {
        ended = p[n - 1].revents != 0;
      } else {
        siginfo_t info{};
        ended =
            ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0;
      }
      if (ended) {
        auto st = reap(s);
        if (!st) return st.error();
        outcome.status = *st;
        exited = true;
        drainEnd = ProcessClock::now() + drain;
        continue;
      }
      if (!outcome.timed_out && ProcessClock::now() >= deadline) {
        outcome.timed_out = true;
        child->Kill();
      }
    } else if (ProcessClock::now() >= drainEnd && (open[0] || open[1])) {
      return util::Errorf("output pipes still open %s after the process exited",
                          util::FormatDuration(drain));
    }
  }
  return outcome;
}

}  // namespace vesk::platform
