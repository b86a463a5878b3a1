#include "platform/attached.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd.h"
#include "platform/posix/spawn_attrs.h"
#include "util/format.h"

extern char** environ;

namespace vesk::platform {

util::Status RunAttached(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::Error::New("no command");
  // The child stays in the terminal's foreground group, so that Ctrl-C
  // reaches it; only the signals this process changed go back to default.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix::SpawnAttrs sa(/*own_group=*/false, &defaults);
  ::posix_spawn_file_actions_addopen(sa.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto args = posix::CStrings(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], sa.actions(), sa.attr(), args.data(), environ);
  if (rc != 0) {
    if (rc == ENOENT) {
      return util::Errorf("exec: %q: executable file not found in $PATH", argv[0]);
    }
    return util::Errorf("fork/exec %s: %s", argv[0], posix::ReasonText(rc));
  }
  int raw = 0;
  if (const int err = posix::WaitChild(pid, &raw); err != 0) {
    return util::Errorf("wait: %s", posix::ReasonText(err));
  }
  const int code = posix::ExitCodeOf(raw);
  if (code != 0) return util::Errorf("exit status %d", code);
  return util::Ok();
}

}  // namespace vesk::platform
