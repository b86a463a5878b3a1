#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd.h"
#include "platform/posix/spawn_attrs.h"

extern char** environ;

namespace vesk::platform {
namespace {

util::Error spawnError(const std::string& program, int err) {
  return util::Error::New("fork/exec " + program + ": " + posix::ReasonText(err));
}

}  // namespace

util::Result<CombinedRun> RunCombined(const std::string& program,
                                      const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawnError(program, errno);
  posix::UniqueFd read_end(fds[0]);
  posix::UniqueFd write_end(fds[1]);
  posix::SpawnAttrs sa(/*own_group=*/true);
  ::posix_spawn_file_actions_addopen(sa.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(sa.actions(), write_end.get(), 1);
  ::posix_spawn_file_actions_adddup2(sa.actions(), write_end.get(), 2);
  auto argv = posix::CStrings(args, &program);
  pid_t pid = 0;
  const int err =
      ::posix_spawnp(&pid, program.c_str(), sa.actions(), sa.attr(), argv.data(), environ);
  write_end.reset();
  if (err != 0) return spawnError(program, err);
  CombinedRun run;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int raw = 0;
  if (const int werr = posix::WaitChild(pid, &raw); werr != 0) {
    return util::Error::New("wait: " + posix::ReasonText(werr));
  }
  run.status = posix::ExitCodeOf(raw);
  return run;
}

util::Status StartDetached(const std::string& path, const std::vector<std::string>& args) {
  posix::SpawnAttrs sa(/*own_group=*/true);
  auto argv = posix::CStrings(args, &path);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), nullptr, sa.attr(), argv.data(), environ);
  if (err != 0) return spawnError(path, err);
  return util::Ok();
}

}  // namespace vesk::platform
