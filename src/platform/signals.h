#pragma once
// Interrupt and termination notifications as one service with any number of
// subscribers. Each subscriber has a one-slot queue: a notification that
// arrives while one is pending is dropped for that subscriber.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace vesk::platform {

enum class Signal { kInterrupt, kTerminate };

class Subscription {
 public:
  ~Subscription();  // unsubscribes
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Blocks until a notification is pending and takes it.
  Signal Wait();
  // Waits at most `d`; nullopt when none arrived.
  std::optional<Signal> WaitFor(std::chrono::milliseconds d);

  struct State;

 private:
  friend std::unique_ptr<Subscription> SubscribeSignals();
  explicit Subscription(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Must run first in main, before any thread starts: the signals are then
// taken by one dedicated thread only. With no subscriber, a signal has its
// default effect (the process ends).
void InitSignals();
std::unique_ptr<Subscription> SubscribeSignals();

// Set while a console stream is in progress, read by the interrupt guard.
std::atomic<bool>& StreamActive();

// Ends the process at once with `status`, after restoring the terminal and
// flushing standard output and standard error. Runs no destructors.
[[noreturn]] void ExitNow(int status);

// A closed pipe to a child becomes an error value rather than a death.
void IgnoreBrokenPipe();

}  // namespace vesk::platform
