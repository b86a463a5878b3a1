#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(Signals, EverySubscriberGetsEachNotificationInAOneSlotQueue) {
  auto service = InitSignals();
  auto a = SubscribeSignals();
  auto b = SubscribeSignals();
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(Signal::kInterrupt, a->WaitFor(5s));
  EXPECT_EQ(Signal::kInterrupt, b->WaitFor(5s));

  // A second notification while one is pending is dropped for that
  // subscriber. c is served after b, so once c has one, b has been offered it.
  auto c = SubscribeSignals();
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(Signal::kTerminate, a->WaitFor(5s));
  EXPECT_EQ(Signal::kTerminate, c->WaitFor(5s));
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(Signal::kTerminate, a->WaitFor(5s));
  EXPECT_EQ(Signal::kTerminate, c->WaitFor(5s));
  EXPECT_EQ(Signal::kTerminate, b->WaitFor(5s));  // b: SIGTERM kept, SIGHUP dropped
  EXPECT_EQ(std::nullopt, b->WaitFor(50ms));

  b.reset();  // unsubscribed: only a hears the next one
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(Signal::kInterrupt, a->WaitFor(5s));
}

}  // namespace
}  // namespace vesk::platform
