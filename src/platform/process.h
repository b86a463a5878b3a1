#pragma once
// Child processes. Every child runs in a process group of its own, starts
// with the default signal mask and dispositions, gets exactly the
// environment it is given and inherits no descriptor but its three standard
// ones (the null device or a pipe each). Killing a child sends SIGKILL to its
// whole group; what a command put in the background outside that group, or
// after a normal exit, keeps running.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::platform {

using ProcessClock = std::chrono::steady_clock;

// A Pipe was closed on this side (Close), possibly while a read or write
// waited on it.
extern const util::Error ErrPipeClosed;  // "use of closed pipe"
// Wait ran past its deadline; the child is still running.
extern const util::Error ErrWaitTimeout;  // "wait: deadline passed"

enum class Stdio { kNull, kPipe };

struct Command {
  // A path (anything with a '/'), used as given, or a name searched on PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries in order.
  std::vector<std::string> env;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
};

struct ExitStatus {
  // The exit status; for a child ended by signal N, 128 + N. (Windows: the
  // unsigned 32-bit status.)
  std::int64_t code = 0;
  int signal = 0;  // the signal that ended the child, or 0
};

// The running process's environment, in its order.
std::vector<std::string> Environ();

// program itself when it has a directory part; else the first regular,
// executable file of that name along PATH (an empty entry is the current
// directory). Fails with `exec: "<name>": executable file not found in PATH`.
util::Result<std::string> LookPath(std::string_view program);

// Our end of one pipe to a child. Read, Write and Close are safe from
// different threads at once: Close wakes a waiting Read or Write, which then
// fails with ErrPipeClosed; the descriptor is released once no call uses it.
class Pipe {
 public:
  struct State;
  explicit Pipe(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Pipe();  // Close()
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Up to n bytes; 0 at end of file.
  util::Result<std::size_t> Read(char* buf, std::size_t n);
  // All of data, or an error (the reading side has gone: "write: broken pipe").
  util::Status Write(std::string_view data);
  // Idempotent.
  void Close();

  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

struct RunOutcome {
  ExitStatus status;
  // The deadline passed and the group was killed; status then tells how the
  // child ended (usually SIGKILL).
  bool timed_out = false;
};

// One started child. Move-only; the destructor kills the group and reaps the
// child unless it was waited for.
class ChildProcess {
 public:
  struct State;

  // Starts cmd. Fails with LookPath's error, or "fork/exec <path>: <reason>"
  // when the program cannot be executed.
  static util::Result<ChildProcess> Start(const Command& cmd);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // The pipes asked for in Command; null for the null device. Shared so that
  // pump threads can hold them; closing them is up to the holder.
  std::shared_ptr<Pipe> Stdin() const;
  std::shared_ptr<Pipe> Stdout() const;
  std::shared_ptr<Pipe> Stderr() const;

  // SIGKILL to the child's process group. Safe from any thread, also while
  // another waits; does nothing once the child has been reaped.
  void Kill();
  // Waits for the child to end and reaps it. With a deadline, fails with
  // ErrWaitTimeout when it passes first (the child is left running).
  util::Result<ExitStatus> Wait(
      ProcessClock::time_point deadline = ProcessClock::time_point::max());

  bool valid() const { return state_ != nullptr; }

 private:
  friend util::Result<RunOutcome> Run(Command, ProcessClock::time_point, std::chrono::nanoseconds,
                                      const std::function<void(std::string_view)>&,
                                      const std::function<void(std::string_view)>&);
  explicit ChildProcess(std::unique_ptr<State> s);
  void reset();
  std::unique_ptr<State> state_;
};

// Runs cmd with standard input from the null device and both output streams
// to pipes, handing each chunk of output to out / err as it arrives (on the
// calling thread), until the child has ended and both pipes are closed. At
// `deadline` the group gets SIGKILL and the outcome says timed_out. After the
// child's exit, the pipes get `drain` more to close (a background process may
// hold them); past that the run fails with
// "output pipes still open <drain> after the process exited". Start errors are
// Start's.
util::Result<RunOutcome> Run(Command cmd, ProcessClock::time_point deadline,
                             std::chrono::nanoseconds drain,
                             const std::function<void(std::string_view)>& out,
                             const std::function<void(std::string_view)>& err);

// The Windows command line for an argument list: each argument as the
// C runtime's parser splits it again (quoted when empty or holding white
// space or a quote; backslashes doubled only before a quote), joined by
// single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace vesk::platform
