#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/stdio.h"

namespace vesk::platform {

struct Subscription::State {
  Deliver when = Deliver::kAlways;
  std::mutex mu;  // guards pending
  std::condition_variable_any cv;
  std::optional<Signal> pending;
};

namespace {

struct Service {
  std::mutex mu;  // guards subs
  std::vector<std::shared_ptr<Subscription::State>> subs;
};

Service& service() {
  static Service s;
  return s;
}

sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// With nobody listening, a signal does what it would have done unwatched.
[[noreturn]] void dieBy(int sig) {
  RestoreTerminal();
  sigset_t set = watchedSet();
  ::signal(sig, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void dispatchLoop(std::stop_token stop) {
  sigset_t set = watchedSet();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (stop.stop_requested()) return;  // woken by the service's destructor
    Signal s = sig == SIGINT ? Signal::kInterrupt : Signal::kTerminate;
    std::vector<std::shared_ptr<Subscription::State>> subs;
    {
      std::lock_guard<std::mutex> lock(service().mu);
      subs = service().subs;
    }
    if (subs.empty()) dieBy(sig);
    const bool streaming = StreamActive().load();
    for (auto& st : subs) {
      if (streaming && st->when == Deliver::kOutsideStream) continue;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        if (st->pending) continue;  // one slot: the newer one is dropped
        st->pending = s;
      }
      st->cv.notify_all();
    }
  }
}

}  // namespace

SignalService::SignalService() {
  sigset_t set = watchedSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread(dispatchLoop);
}

SignalService::~SignalService() {
  thread_.request_stop();
  // A watched signal aimed at the thread alone ends its wait.
  ::pthread_kill(thread_.native_handle(), SIGHUP);
}

std::unique_ptr<SignalService> InitSignals() { return std::make_unique<SignalService>(); }

std::unique_ptr<Subscription> SubscribeSignals(Deliver when) {
  auto st = std::make_shared<Subscription::State>();
  st->when = when;
  {
    std::lock_guard<std::mutex> lock(service().mu);
    service().subs.push_back(st);
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(st)));
}

Subscription::~Subscription() {
  std::lock_guard<std::mutex> lock(service().mu);
  auto& subs = service().subs;
  subs.erase(std::remove(subs.begin(), subs.end(), state_), subs.end());
}

Signal Subscription::Wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pending.has_value(); });
  Signal s = *state_->pending;
  state_->pending.reset();
  return s;
}

std::optional<Signal> Subscription::Wait(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->cv.wait(lock, stop, [&] { return state_->pending.has_value(); })) {
    return std::nullopt;
  }
  Signal s = *state_->pending;
  state_->pending.reset();
  return s;
}

std::optional<Signal> Subscription::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->cv.wait_for(lock, d, [&] { return state_->pending.has_value(); })) {
    return std::nullopt;
  }
  Signal s = *state_->pending;
  state_->pending.reset();
  return s;
}

std::atomic<bool>& StreamActive() {
  static std::atomic<bool> flag{false};
  return flag;
}

void ExitNow(int status) {
  RestoreTerminal();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vesk::platform
