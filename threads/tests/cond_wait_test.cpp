/*
 * Checks the waits of cCondWait by their result and by the time they take. Lower bounds show that
 * a wait ran to its deadline, and the bound Prompt shows that it ended early or did not block.
 * Where a wait must be ended from outside, cLater or a cFunctionThread acts on the same object
 * from a second thread. The last tests cover the deadline arithmetic, cancellation inside a wait
 * and the stop on a platform error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "threads/tests/function-thread.h"

using namespace Threads;
using TestSupport::cFunctionThread;
using TestSupport::MillisecondsSince;
using Clock = std::chrono::steady_clock;

namespace {

// Generous upper bound for "returns at once" on a shared, noisy machine.
const double Prompt = 1000;

// The object is local, so no other thread can set its flag and cut the sleep short.
void SleepMs(int Ms) {
  cCondWait Wait;
  Wait.SleepInMiliSeconds(Ms);
}

// Runs Action on another thread after DelayMs.
class cLater {
 public:
  // The lambda copies DelayMs and Action, so the thread does not depend on the constructor's
  // parameters, which are gone once it returns.
  cLater(int DelayMs, std::function<void()> Action)
      : Thread([=] {
          SleepMs(DelayMs);
          Action();
          return 0;
        }) {
    Thread.Start();
  }
  // Joining here keeps Action from outliving the locals it refers to: a cLater declared after them
  // is destroyed first.
  ~cLater() { Thread.Join(); }

 private:
  cFunctionThread Thread;
};

}  // namespace

TEST(CondWaitTest, SetFlagBeforeWaitReturnsAtOnce) {
  cCondWait Wait;
  Wait.SetFlag();
  auto Start = Clock::now();
  // A timeout of 0 waits without limit, so this returns only because the flag set earlier was
  // kept.
  EXPECT_TRUE(Wait.WaitForSetFlag(0));
  EXPECT_LT(MillisecondsSince(Start), Prompt);
  // Consumed: the next timed wait runs to its deadline.
  Start = Clock::now();
  EXPECT_FALSE(Wait.WaitForSetFlag(30));
  // The deadline is cut to whole microseconds and may fall slightly early, which the bound of 29
  // for 30 ms allows for.
  EXPECT_GE(MillisecondsSince(Start), 29);
}

TEST(CondWaitTest, ResetFlagClearsIt) {
  cCondWait Wait;
  Wait.SetFlag();
  Wait.ResetFlag();
  auto Start = Clock::now();
  EXPECT_FALSE(Wait.WaitForSetFlag(30));
  EXPECT_GE(MillisecondsSince(Start), 29);
}

TEST(CondWaitTest, UntimedWaitBlocksUntilSetFlag) {
  cCondWait Wait;
  auto Start = Clock::now();
  {
    // The inner block joins the setter thread before the flag is tested again below.
    cLater Setter(40, [&] { Wait.SetFlag(); });
    EXPECT_TRUE(Wait.WaitForSetFlag(0));
  }
  EXPECT_GE(MillisecondsSince(Start), 39);
  Start = Clock::now();
  EXPECT_FALSE(Wait.WaitForSetFlag(30));
  EXPECT_GE(MillisecondsSince(Start), 29);
}

TEST(CondWaitTest, NotificationBeforeWaitIsDiscarded) {
  cCondWait Wait;
  Wait.SendNotify();
  auto Start = Clock::now();
  // WaitForNotification clears NotifyObtained on entry, so the earlier notification is lost and
  // the wait lasts its full 30 ms.
  EXPECT_FALSE(Wait.WaitForNotification(30));
  EXPECT_GE(MillisecondsSince(Start), 29);
}

TEST(CondWaitTest, NotificationDuringWaitEndsIt) {
  cCondWait Wait;
  auto Start = Clock::now();
  // The delay lets the wait begin first; a notification sent before it would be discarded and the
  // wait would run for 5 s.
  cLater Notifier(20, [&] { Wait.SendNotify(); });
  EXPECT_TRUE(Wait.WaitForNotification(5000));
  EXPECT_LT(MillisecondsSince(Start), Prompt);
}

TEST(CondWaitTest, NotificationDoesNotEndATimedFlagWait) {
  cCondWait Wait;
  auto Start = Clock::now();
  cLater Notifier(10, [&] { Wait.SendNotify(); });
  // The notification at 10 ms wakes the shared condition, but FlagIsSet is still false, so the
  // wait resumes until 60 ms.
  EXPECT_FALSE(Wait.WaitForSetFlag(60));
  EXPECT_GE(MillisecondsSince(Start), 59);
}

TEST(CondWaitTest, OneSetFlagReleasesExactlyOneOfTwoWaiters) {
  cCondWait Wait;
  std::atomic<int> Released{0};
  std::atomic<int> Waiting{0};
  auto Waiter = [&] {
    ++Waiting;
    bool Result = Wait.WaitForSetFlag(300);
    if (Result) ++Released;
    return Result ? 1 : 0;
  };
  cFunctionThread First(Waiter), Second(Waiter);
  First.Start();
  Second.Start();
  while (Waiting < 2) SleepMs(3);
  // Waiting is raised before the call to WaitForSetFlag, so this pause gives both threads time to
  // get into the wait.
  SleepMs(10);
  auto Start = Clock::now();
  Wait.SetFlag();
  while (Released == 0 && MillisecondsSince(Start) < Prompt) SleepMs(3);
  EXPECT_EQ(Released, 1);
  First.Join();
  Second.Join();
  // After the joins the other waiter has reached its 300 ms deadline and returned 0, so the sum is
  // 1 + 0.
  EXPECT_EQ(First.GetReturnValue() + Second.GetReturnValue(), 1);
}

TEST(CondWaitTest, SleepHasAFloorOfThreeMilliseconds) {
  // Without the floor, 0 would block for good and the negative values would return at once.
  for (int Ms : {0, 1, 2, 3, -5, -100000}) {
    auto Start = Clock::now();
    SleepMs(Ms);
    double Elapsed = MillisecondsSince(Start);
    EXPECT_GE(Elapsed, 2.9) << Ms;
    EXPECT_LT(Elapsed, Prompt) << Ms;
  }
  auto Start = Clock::now();
  SleepMs(25);
  EXPECT_GE(MillisecondsSince(Start), 24.9);
}

TEST(CondWaitTest, SetFlagEndsASleepEarly) {
  cCondWait Wait;
  auto Start = Clock::now();
  cLater Setter(20, [&] { Wait.SetFlag(); });
  Wait.SleepInMiliSeconds(10000);
  EXPECT_LT(MillisecondsSince(Start), Prompt);
}

// An absolute deadline: reached, already passed, or cut short by SetFlag.
TEST(CondWaitTest, SleepUntilADeadlineOnTheMonotonicClock) {
  // For a negative Ms early in a second the nanoseconds stay below 0: 2000000 with Ms = -5 gives
  // -3000000, which SleepUntil has to normalise.
  auto After = [](int Ms) {
    timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    long long Nanoseconds = Now.tv_nsec + Ms * 1000000LL;
    return timespec{static_cast<time_t>(Now.tv_sec + Nanoseconds / 1000000000LL),
                    static_cast<long>(Nanoseconds % 1000000000LL)};
  };
  cCondWait Wait;
  auto Start = Clock::now();
  EXPECT_FALSE(Wait.SleepUntil(After(25)));
  EXPECT_GE(MillisecondsSince(Start), 24.9);
  Start = Clock::now();
  EXPECT_FALSE(Wait.SleepUntil(After(-5)));
  EXPECT_LT(MillisecondsSince(Start), Prompt);
  // Nanoseconds out of range name a time as well: below 0 (what a deadline
  // computed as now minus a little has in the first milliseconds of a
  // second) and past a second.
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  Start = Clock::now();
  // One nanosecond before the current second began, so already past.
  EXPECT_FALSE(Wait.SleepUntil(timespec{Now.tv_sec, -1}));
  EXPECT_LT(MillisecondsSince(Start), Prompt);
  Start = Clock::now();
  // The excess carries into the seconds: this names a moment 1.02 s after Now.
  EXPECT_FALSE(Wait.SleepUntil(timespec{Now.tv_sec, Now.tv_nsec + 1000000000L + 20000000L}));
  EXPECT_GE(MillisecondsSince(Start), 19.9);
  Start = Clock::now();
  cLater Setter(20, [&] { Wait.SetFlag(); });
  EXPECT_TRUE(Wait.SleepUntil(After(10000)));
  EXPECT_LT(MillisecondsSince(Start), Prompt);
}

TEST(CondWaitTest, NegativeTimeoutsDoNotBlock) {
  cCondWait Wait;
  auto Start = Clock::now();
  // A negative timeout gives a deadline already past, unlike 0, which waits without limit.
  EXPECT_FALSE(Wait.WaitForSetFlag(-50));
  EXPECT_FALSE(Wait.WaitForNotification(-50));
  Wait.SetFlag();
  // The flag is looked at before any waiting, so even an expired timeout reports and consumes it.
  EXPECT_TRUE(Wait.WaitForSetFlag(-1));
  EXPECT_FALSE(Wait.WaitForSetFlag(-1));
  EXPECT_LT(MillisecondsSince(Start), Prompt);
}

TEST(CondWaitTest, DeadlineArithmetic) {
  const timeval Clock100 = {100, 600000};
  // The cases cover a carry, a borrow and their edges: 600000 us plus 400 ms is exactly 1000000 us
  // and carries to 101 s, 0 ns, while -700 ms leaves -100000 us and borrows to 99 s, 900000000 ns.
  const struct {
    timeval Clock;
    int Ms;
    time_t Seconds;
    long Nanoseconds;
  } Cases[] = {
      {Clock100, 1500, 102, 100000000}, {Clock100, 400, 101, 0},         {Clock100, 0, 100, 600000000},
      {Clock100, 399, 100, 999000000},  {Clock100, -700, 99, 900000000}, {Clock100, -1500, 99, 100000000},
      {{0, 0}, -1, -1, 999000000},      {{5, 999999}, 1, 6, 999000},
  };
  for (const auto& Case : Cases) {
    timespec Deadline = cCondWait::ComputeAbsoluteTime(Case.Clock, Case.Ms);
    EXPECT_EQ(Deadline.tv_sec, Case.Seconds) << Case.Ms;
    EXPECT_EQ(Deadline.tv_nsec, Case.Nanoseconds) << Case.Ms;
  }
}

// A thread cancelled inside any kind of wait must leave the object usable by
// others: no mutex may stay locked behind it.
TEST(CondWaitTest, CancelInsideEachWaitLeavesTheObjectUsable) {
  const struct {
    const char* Name;
    std::function<void(cCondWait&)> Wait;
  } Waits[] = {
      {"WaitForSetFlag(0)", [](cCondWait& W) { W.WaitForSetFlag(0); }},
      {"WaitForSetFlag(10000)", [](cCondWait& W) { W.WaitForSetFlag(10000); }},
      {"WaitForNotification(0)", [](cCondWait& W) { W.WaitForNotification(0); }},
      {"WaitForNotification(10000)", [](cCondWait& W) { W.WaitForNotification(10000); }},
      {"SleepInMiliSeconds(10000)", [](cCondWait& W) { W.SleepInMiliSeconds(10000); }},
  };
  for (const auto& Case : Waits) {
    cCondWait Shared;
    std::atomic<bool> Entered{false};
    cFunctionThread Victim([&] {
      Entered = true;
      // Repeats the wait so that the thread is still in one when the cancellation comes, even if a
      // call returns.
      for (;;) Case.Wait(Shared);
      return 1;
    });
    ASSERT_EQ(Victim.Start(), Start_OK);
    while (!Entered) SleepMs(3);
    SleepMs(10);
    // A thread cancelled in a condition wait holds the mutex again before it unwinds, so the lock
    // taken in WaitFor must be released on the way out.
    EXPECT_EQ(Victim.Cancel(), Cancel_OK) << Case.Name;
    EXPECT_EQ(Victim.Join(), Join_OK) << Case.Name;

    std::atomic<bool> Done{false};
    // A second thread makes the calls, so a mutex left locked shows up as Done staying false for 2
    // s instead of hanging the test.
    cFunctionThread Other([&] {
      // Set first, so that the unlimited wait below returns at once with true.
      Shared.SetFlag();
      bool Result = Shared.WaitForSetFlag(0);
      Shared.SendNotify();
      Done = true;
      return Result ? 1 : 0;
    });
    ASSERT_EQ(Other.Start(), Start_OK);
    auto Start = Clock::now();
    while (!Done && MillisecondsSince(Start) < 2000) SleepMs(3);
    ASSERT_TRUE(Done) << "deadlock after cancelling " << Case.Name;
    EXPECT_EQ(Other.Join(), Join_OK);
    EXPECT_EQ(Other.GetReturnValue(), 1) << Case.Name;
  }
}

// The death test runs the call in a child process, so the abort ends only that child, and its
// stderr is matched against the pattern.
TEST(CondWaitDeathTest, AnUnexpectedPlatformErrorStopsTheProcessNamingTheCall) {
  // What a timed wait that got EINVAL does instead of spinning.
  EXPECT_DEATH(Threads::FatalPlatformError("pthread_cond_timedwait", EINVAL),
               "^pthread_cond_timedwait failed: Invalid argument\n");
}
