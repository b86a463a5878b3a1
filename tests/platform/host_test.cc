#include "platform/host.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace vesk::platform {
namespace {

// The count follows the affinity mask, as taskset and container CPU sets
// narrow it, not the number of processors the machine has. Run on a thread
// of its own, whose narrowed mask goes with it.
TEST(UsableCpus, FollowsTheAffinityMask) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    EXPECT_EQ(1u, UsableCpus());
  }).join();
}

}  // namespace
}  // namespace vesk::platform
