#include "system/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture/run_process.h"
#include "support/test_pki.h"

namespace vesk::system_test {
namespace {

using Clock = std::chrono::steady_clock;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

Proc::Proc(const std::vector<std::string>& argv, const Options& options) {
  const testing::ExecImage image(argv, options.env);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(options.stdin_text ? in[0] : null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    image.Exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  out_thread_ = std::jthread([this, fd = out[0]] { drain(fd, &out_); });
  err_thread_ = std::jthread([this, fd = err[0]] { drain(fd, &err_); });
}

Proc::~Proc() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(60s);
  }
}

void Proc::drain(int fd, std::string* into) {
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --open_;
  cv_.notify_all();
}

bool Proc::WaitFor(const std::string& text, std::chrono::seconds limit, int count) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return Count(out_, text) + Count(err_, text) >= count || open_ == 0;
  }) && Count(out_, text) + Count(err_, text) >= count;
}

bool Proc::Running() {
  if (reaped_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return true;
}

int Proc::Wait(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Running()) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    ::usleep(20000);
  }
  // The pipes end with the process (nothing else holds them).
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return open_ == 0; });
  }
  return status_;
}

void Proc::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

std::string Proc::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Proc::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

Ran RunToEnd(const std::vector<std::string>& argv, const Proc::Options& options,
             std::chrono::seconds limit) {
  Proc p(argv, options);
  Ran r;
  r.status = p.Wait(limit);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

ControlPlane::ControlPlane() {
  const auto pki = testsupport::MakeTestPki({"localhost", "127.0.0.1"});
  ca_file_ = dir_ / "ca.pem";
  cert_file_ = dir_ / "cert.pem";
  key_file_ = dir_ / "key.pem";
  writeFile(ca_file_, pki.ca_pem);
  writeFile(cert_file_, pki.cert_pem);
  writeFile(key_file_, pki.key_pem);
  std::filesystem::create_directory(dir_ / "data");
}

bool ControlPlane::Start() {
  proc_ = std::make_unique<Proc>(
      std::vector<std::string>{testing::BuiltExecutable("vesk-server"), "serve", "--listen",
                               listen_, "--tls-cert", cert_file_, "--tls-key", key_file_, "--data",
                               dir_ / "data"},
      Proc::Options{});
  const std::string marker = "serving on ";
  if (!proc_->WaitFor(marker, 60s) || !proc_->WaitFor("\n", 10s)) return false;
  const std::string log = proc_->Err();
  const std::size_t at = log.find(marker) + marker.size();
  url_ = log.substr(at, log.find(' ', at) - at);
  listen_ = url_.substr(url_.find("://") + 3);
  return url_.rfind("https://", 0) == 0;
}

int ControlPlane::Stop(int sig) {
  if (!proc_) return -1;
  proc_->Signal(sig);
  const int status = proc_->Wait(60s);
  log_ = proc_->Err();
  proc_.reset();
  return status;
}

Ran ControlPlane::Admin(std::vector<std::string> args, const std::string& stdin_text) {
  args.insert(args.begin(), testing::BuiltExecutable("vesk-server"));
  args.insert(args.end(), {"--data", dir_ / "data"});
  Proc::Options o;
  if (!stdin_text.empty()) o.stdin_text = stdin_text;
  return RunToEnd(args, o);
}

std::string ControlPlane::AddApiKey(const std::string& name, const std::string& scopes) {
  Ran r = Admin({"add-api-key", name, scopes});
  if (r.status != 0) return "";
  std::string key = r.out.substr(r.out.find('\n') + 1);
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

void System::SetUp() {
  ASSERT_TRUE(cp_.Start()) << cp_.Log();
  enroll_key_ = cp_.AddApiKey("fleet", "enroll");
  console_key_ = cp_.AddApiKey("ops", "console");
  ASSERT_FALSE(enroll_key_.empty());
  ASSERT_FALSE(console_key_.empty());
  console_dir_ = root_ / "console";
  std::filesystem::create_directory(console_dir_);
  std::filesystem::permissions(console_dir_, std::filesystem::perms::owner_all);
  writeFile(console_dir_ + "/console.json",
            "{\"server\": \"" + cp_.Url() + "\", \"api_key\": \"" + console_key_ + "\"}\n");
  std::filesystem::permissions(
      console_dir_ + "/console.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

Proc::Options System::env(const std::string& state_dir, std::optional<std::string> stdin_text) {
  Proc::Options o;
  o.env = {
      {"VESK_STATE_DIR", state_dir}, {"HOME", root_.path()},        {"SSL_CERT_FILE", cp_.CaFile()},
      {"VESK_SERVER", std::nullopt}, {"VESK_ORG", std::nullopt},    {"VESK_POLICY", std::nullopt},
      {"http_proxy", std::nullopt},  {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
  o.stdin_text = std::move(stdin_text);
  return o;
}

std::string System::stateDir(const std::string& name) {
  const std::string dir = root_ / ("agent-" + name);
  std::filesystem::create_directories(dir);
  return dir;
}

Ran System::enroll(const std::string& name) {
  return RunToEnd({testing::BuiltExecutable("vesk"), "register", "--server", cp_.Url(), "--api-key",
                   "-", "--name", name},
                  env(stateDir(name), enroll_key_ + "\n"));
}

Proc& System::startAgent(const std::string& name) {
  if (!std::filesystem::exists(stateDir(name) + "/config.json")) {
    Ran r = enroll(name);
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
  auto& p = agents_[name];
  p = std::make_unique<Proc>(std::vector<std::string>{testing::BuiltExecutable("vesk"), "run"},
                             env(stateDir(name)));
  EXPECT_TRUE(p->WaitFor("(control plane identity verified)")) << p->Err();
  return *p;
}

Ran System::vesk(std::vector<std::string> args, const std::string& stdin_text) {
  args.insert(args.begin(), testing::BuiltExecutable("vesk"));
  return RunToEnd(args, env(console_dir_, stdin_text));
}

}  // namespace vesk::system_test
