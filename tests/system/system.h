#pragma once
// The whole system as real processes on loopback: vesk-server with TLS (a CA
// made at test time), `vesk run` agents enrolled with an API key, and console
// verbs run one process each.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture/run_process.h"
#include "fixture/temp_dir.h"

namespace vesk::system_test {

using namespace std::chrono_literals;

// A child process with its standard output and standard error collected as
// they arrive. Its descriptors are its own: nothing else this test started
// leaks into it, so its pipes end when it does.
class Proc {
 public:
  struct Options {
    // Set (value) or removed (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> stdin_text;  // nullopt: /dev/null
  };
  Proc(const std::vector<std::string>& argv, const Options& options);
  ~Proc();  // SIGKILL if still running
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Waits until standard output or standard error holds `text` (at least
  // `count` times); false at the deadline or when the process ended without.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 60s, int count = 1);
  // Exit status (128 + N for signal N); SIGKILL and -1 at the deadline.
  int Wait(std::chrono::seconds limit = 60s);
  void Signal(int sig);
  bool Running();

  std::string Out();
  std::string Err();
  std::string All() { return Out() + Err(); }

 private:
  void drain(int fd, std::string* into);

  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;  // guards out_, err_, open_
  std::condition_variable cv_;
  std::string out_, err_;
  int open_ = 2;
  std::jthread out_thread_, err_thread_;
};

// Runs a process to its end.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran RunToEnd(const std::vector<std::string>& argv, const Proc::Options& options,
             std::chrono::seconds limit = 120s);

// vesk-server serve on 127.0.0.1 with TLS and its own data directory; after
// the first start it keeps its port, so a restart serves the same URL.
class ControlPlane {
 public:
  ControlPlane();
  ~ControlPlane() { Stop(SIGTERM); }

  bool Start();
  // Ends the server with the signal and gives its exit status.
  int Stop(int sig);
  const std::string& Url() const { return url_; }
  const std::string& CaFile() const { return ca_file_; }
  std::string Log() { return proc_ ? proc_->Err() : log_; }
  bool WaitForLog(const std::string& text, int count = 1) {
    return proc_ && proc_->WaitFor(text, 60s, count);
  }

  // `vesk-server <args> --data DIR`.
  Ran Admin(std::vector<std::string> args, const std::string& stdin_text = "");
  std::string AddApiKey(const std::string& name, const std::string& scopes);

 private:
  testing::TempDir dir_;
  std::string ca_file_, cert_file_, key_file_;
  std::string listen_ = "127.0.0.1:0";
  std::string url_, log_;
  std::unique_ptr<Proc> proc_;
};

// The test fixture: a control plane, a console configured with a console
// key, and agents enrolled and run on demand.
class System : public ::testing::Test {
 protected:
  void SetUp() override;

  // Environment for a vesk process with its own state directory.
  Proc::Options env(const std::string& state_dir, std::optional<std::string> stdin_text = {});

  // `vesk register --api-key - --name <name>` in a state directory of the
  // fixture's (made on first use; the same name gives the same directory).
  Ran enroll(const std::string& name);
  std::string stateDir(const std::string& name);
  // Enrolls when needed and starts `vesk run`; waits for the connection.
  Proc& startAgent(const std::string& name);

  // A console verb: `vesk <args>` with the console's state directory.
  Ran vesk(std::vector<std::string> args, const std::string& stdin_text = "");

  ControlPlane cp_;
  std::string enroll_key_, console_key_;
  testing::TempDir root_;
  std::string console_dir_;
  std::map<std::string, std::unique_ptr<Proc>> agents_;
};

// How many times `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle);

}  // namespace vesk::system_test
