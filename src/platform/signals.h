#pragma once
// Interrupt and termination notifications as one service with any number of
// subscribers. Each subscriber has a one-slot queue: a notification that
// arrives while one is pending is dropped for that subscriber.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace vesk::platform {

enum class Signal { kInterrupt, kTerminate };
// Which notifications a subscriber is offered (see SubscribeSignals).
enum class Deliver { kAlways, kOutsideStream };

class Subscription {
 public:
  ~Subscription();  // unsubscribes
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Blocks until a notification is pending and takes it.
  Signal Wait();
  // The same, giving nullopt as soon as stop is requested.
  std::optional<Signal> Wait(std::stop_token stop);
  // Waits at most `d`; nullopt when none arrived.
  std::optional<Signal> WaitFor(std::chrono::milliseconds d);

  struct State;

 private:
  friend std::unique_ptr<Subscription> SubscribeSignals(Deliver);
  explicit Subscription(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The thread that takes the signals and fans them out; destroying the
// service stops and joins it (signals that arrive later stay pending).
class SignalService {
 public:
  SignalService();
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

 private:
  std::jthread thread_;
};

// Must run first in main, before any thread starts, and once per process:
// the signals are then taken by the service's thread only. With no
// subscriber, a signal has its default effect (the process ends).
[[nodiscard]] std::unique_ptr<SignalService> InitSignals();

// kOutsideStream skips the notifications that arrive while StreamActive()
// is set. That is decided as the signal is delivered, so a stream that ends
// before this subscriber wakes cannot make an interrupt the stream took look
// like one nobody took.
std::unique_ptr<Subscription> SubscribeSignals(Deliver when = Deliver::kAlways);

// Set while a console stream is in progress: the stream's own subscribers
// handle the signals then.
std::atomic<bool>& StreamActive();

// Ends the process at once with `status`, after restoring the terminal and
// flushing standard output and standard error. Runs no destructors.
[[noreturn]] void ExitNow(int status);

// A closed pipe to a child becomes an error value rather than a death.
void IgnoreBrokenPipe();

}  // namespace vesk::platform
