#include "agent/install.h"

#include <filesystem>

#include "agent/detail/install.h"
#include "agent/state.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/spawn.h"
#include "platform/stdio.h"
#include "util/format.h"

namespace vesk::agent {
namespace detail {
namespace {

constexpr const char* kJobName = "veskd";
constexpr const char* kUnitName = "veskd.service";

// A text as one double-quoted word of a unit file: C escapes for '\', '"' and
// line breaks, and '%' and '$' doubled so that systemd expands neither
// specifiers nor variables in a path.
std::string unitQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

util::Status RunCaptured(const std::string& program, const std::vector<std::string>& args,
                         std::string* output) {
  auto run = platform::RunCombined(program, args);
  if (!run) return run.error();
  *output = std::move(run->output);
  if (run->status != 0) return util::Errorf("exit status %d", run->status);
  return util::Ok();
}

std::vector<std::string> SchtasksCreateArgs(const std::string& exe) {
  return {"/Create", "/F",  "/TN",     kJobName, "/SC",
          "ONLOGON", "/RL", "HIGHEST", "/TR",    "\"" + exe + "\" run"};
}

std::vector<std::string> SchtasksChangeArgs() { return {"/Change", "/TN", kJobName, "/RI", "1"}; }

util::Status InstallWindows(const std::string& name, const std::string& exe,
                            const CommandRunner& run,
                            const std::function<void(std::string_view)>& out) {
  std::string output;
  if (auto st = run("schtasks", SchtasksCreateArgs(exe), &output); !st) {
    return util::Errorf("schtasks: %v: %s", st.error(), output);
  }
  std::string ignored;
  (void)run("schtasks", SchtasksChangeArgs(), &ignored);
  out(util::Sprintf(
      "Installed Task Scheduler job %q (machine %q): starts at logon, restarts on failure.\n",
      kJobName, name));
  return util::Ok();
}

std::string SystemdUnit(const std::string& exe, const std::string& state_dir) {
  return "[Unit]\n"
         "Description=vesk agent\n"
         "\n"
         "[Service]\n"
         // The service must find the enrollment that install checked, whatever
         // the user manager's own environment says.
         "Environment=" +
         unitQuote("VESK_STATE_DIR=" + state_dir) + "\n" + "ExecStart=" + unitQuote(exe) +
         " run\n" +
         "Restart=always\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

util::Result<std::string> SystemdUserDir() {
  if (std::string xdg = platform::Getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
    return platform::JoinPath(platform::JoinPath(xdg, "systemd"), "user");
  }
  auto home = platform::HomeDir();
  if (!home) return util::Error::New("cannot find the home directory for the systemd user unit");
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(*home, ".config"), "systemd"),
                            "user");
}

util::Status InstallSystemd(const std::string& name, const std::string& exe,
                            const std::string& state_dir, const std::string& unit_dir,
                            const CommandRunner& run,
                            const std::function<void(std::string_view)>& out) {
  if (auto st = platform::MakeDirs(unit_dir); !st) return st;
  if (auto st = platform::WriteFileAtomic(platform::JoinPath(unit_dir, kUnitName),
                                          SystemdUnit(exe, state_dir), 0644);
      !st) {
    return st;
  }
  std::string ignored;
  (void)run("systemctl", {"--user", "daemon-reload"}, &ignored);
  std::string output;
  if (auto st = run("systemctl", {"--user", "enable", "--now", kUnitName}, &output); !st) {
    return util::Errorf("systemctl: %v: %s", st.error(), output);
  }
  out(util::Sprintf(
      "Installed systemd user unit %q (machine %q): starts at login, restarts on failure.\n",
      kUnitName, name));
  return util::Ok();
}

}  // namespace detail

util::Status Install(const std::string& dir) {
  auto cfg = LoadConfig(dir);
  if (!cfg) return cfg.error();
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) return util::Error::New("cannot find the path of the running executable");
  std::error_code ec;
  const std::string abs_exe = std::filesystem::absolute(exe, ec).string();
  if (ec) return util::Errorf("%s: %s", exe, ec.message());
  auto print = [](std::string_view text) { platform::WriteOut(text); };
  if (std::string_view(platform::OSName()) == "windows") {
    return detail::InstallWindows(cfg->Name, abs_exe, detail::RunCaptured, print);
  }
  const std::string abs_dir = std::filesystem::absolute(dir, ec).string();
  if (ec) return util::Errorf("%s: %s", dir, ec.message());
  auto unit_dir = detail::SystemdUserDir();
  if (!unit_dir) return unit_dir.error();
  return detail::InstallSystemd(cfg->Name, abs_exe, abs_dir, *unit_dir, detail::RunCaptured, print);
}

}  // namespace vesk::agent
