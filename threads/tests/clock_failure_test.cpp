// A monotonic clock that cannot be read: the timed waits do not block and
// say why, where they used to stop the process. The clock is made to fail
// by this program's own clock_gettime, which takes the place of the C
// library's for the whole process (a binary of its own, so that no other
// test sees it); the C library's is still reached for every other call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "threads/threads.h"

namespace {
std::atomic<bool> ClockFails{false};
}  // namespace

#if defined(__x86_64__)
extern "C" int clock_gettime(clockid_t Clock, timespec* Time) {
  if (ClockFails && Clock == CLOCK_MONOTONIC) {
    errno = EINVAL;
    return -1;
  }
  using tClockGettime = int (*)(clockid_t, timespec*);
  static tClockGettime Real = reinterpret_cast<tClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return Real(Clock, Time);
}
#endif

TEST(ClockFailureTest, TimedWaitsReturnAtOnceAndKeepTheReason) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the clock is replaced on x86-64 only (elsewhere time_t may name another function)";
#endif
  Threads::cCondWait Wait;
  EXPECT_FALSE(Wait.WaitForSetFlag(50));
  EXPECT_EQ(Wait.GetClockError(), 0);
  ClockFails = true;
  EXPECT_FALSE(Wait.WaitForSetFlag(60000));
  EXPECT_FALSE(Wait.WaitForNotification(60000));
  Wait.SetFlag();
  EXPECT_TRUE(Wait.WaitForSetFlag(60000));  // the flag as found, consumed
  EXPECT_FALSE(Wait.WaitForSetFlag(60000));
  ClockFails = false;
  EXPECT_EQ(Wait.GetClockError(), EINVAL);
}
