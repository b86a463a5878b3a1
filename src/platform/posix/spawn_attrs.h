#pragma once
// What every child this process starts shares: spawn attributes and file
// actions owned together, a child that starts with no blocked signal (the
// process blocks the termination signals for its signal thread and ignores
// SIGPIPE), the argument arrays posix_spawn takes, and the wait for its end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vesk::platform::posix {

class SpawnAttrs {
 public:
  // own_group: the child leads a process group of its own, so that it can be
  // signalled with everything it starts. defaults: the signals whose
  // disposition goes back to the default; every signal when null.
  explicit SpawnAttrs(bool own_group, const sigset_t* defaults = nullptr) {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, defaults != nullptr ? defaults : &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttrs() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A null-terminated array pointing into the strings (which must outlive it),
// after first when it is given.
inline std::vector<char*> CStrings(const std::vector<std::string>& strings,
                                   const std::string* first = nullptr) {
  std::vector<char*> out;
  out.reserve(strings.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reaps pid, retrying EINTR: 0 with the raw status in *raw, or the errno.
inline int WaitChild(pid_t pid, int* raw) {
  while (::waitpid(pid, raw, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The exit status as a shell reports it: the code, or 128 + the signal.
inline int ExitCodeOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

}  // namespace vesk::platform::posix
