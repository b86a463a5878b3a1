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

// The console's guard ends the process on an interrupt unless a stream took
// it. Whether the stream did is fixed when the signal arrives: a stream that
// ends before the guard wakes must not leave the interrupt to the guard.
TEST(Signals, AnOutsideStreamSubscriberSkipsWhatArrivesDuringAStream) {
  auto service = InitSignals();
  auto stream = SubscribeSignals();
  auto guard = SubscribeSignals(Deliver::kOutsideStream);
  StreamActive().store(true);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(Signal::kInterrupt, stream->WaitFor(5s));
  StreamActive().store(false);  // the stream ends before the guard looks
  EXPECT_EQ(std::nullopt, guard->WaitFor(100ms));

  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(Signal::kInterrupt, guard->WaitFor(5s));
  EXPECT_EQ(Signal::kInterrupt, stream->WaitFor(5s));
}

}  // namespace
}  // namespace vesk::platform
