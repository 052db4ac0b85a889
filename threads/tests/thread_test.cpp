/*
 * Runs real threads through cThread's life cycle and checks the code that each step returns.
 * Captured locals and cCondWait flags carry signals between test and thread, so a test that starts
 * a thread joins it before those locals go out of scope. The last test starts no thread and checks
 * the error-number translations against a table.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "threads/tests/function-thread.h"

using namespace Threads;
using TestSupport::cFunctionThread;

TEST(ThreadTest, StartJoinAndReturnValue) {
  cFunctionThread Thread([] { return 42; });
  EXPECT_EQ(Thread.GetReturnValue(), 0);
  ASSERT_EQ(Thread.Start(), Start_OK);
  ASSERT_EQ(Thread.Join(), Join_OK);
  EXPECT_EQ(Thread.GetReturnValue(), 42);
  // The object may run another thread once the first is joined.
  ASSERT_EQ(Thread.Start(), Start_OK);
  ASSERT_EQ(Thread.Join(), Join_OK);
  EXPECT_EQ(Thread.GetReturnValue(), 42);
}

TEST(ThreadTest, CancelEndsAThreadAtItsSleep) {
  std::atomic<int> Passes{0};
  cFunctionThread Thread([&] {
    cCondWait Wait;
    for (;;) {
      ++Passes;
      Wait.SleepInMiliSeconds(5);
    }
    return 7;
  });
  ASSERT_EQ(Thread.Start(), Start_OK);
  // Three passes show that the thread is inside its loop, so the cancellation meets a running Main
  // and not one still starting.
  while (Passes < 3) {
    cCondWait Pause;
    Pause.SleepInMiliSeconds(3);
  }
  EXPECT_EQ(Thread.Cancel(), Cancel_OK);
  EXPECT_EQ(Thread.Join(), Join_OK);
  // Main never reaches its return, so the 7 is not stored and the constructor's 0 remains.
  EXPECT_EQ(Thread.GetReturnValue(), 0);
}

TEST(ThreadTest, SelfJoinReportsDeadlock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's join interceptor aborts on a self-join";
#endif
  cFunctionThread* Self = nullptr;
  cFunctionThread Thread([&] { return static_cast<int>(Self->Join()); });
  // Set before Start, because the new thread dereferences Self as soon as it runs.
  Self = &Thread;
  ASSERT_EQ(Thread.Start(), Start_OK);
  ASSERT_EQ(Thread.Join(), Join_OK);
  EXPECT_EQ(Thread.GetReturnValue(), Join_EDEADLK);
}

TEST(ThreadTest, KillWithSignalZeroFindsARunningThread) {
  cCondWait Stop;
  cFunctionThread Thread([&] { return Stop.WaitForSetFlag(0) ? 1 : 0; });
  ASSERT_EQ(Thread.Start(), Start_OK);
  EXPECT_EQ(Thread.Kill(0), Kill_OK);
  // The flag is sticky: set before the thread reaches its wait, it still ends that wait.
  Stop.SetFlag();
  EXPECT_EQ(Thread.Join(), Join_OK);
}

// Each row gives one error number's expected result in all four translations; EPERM, for example,
// has an enumerator of its own only for Start.
TEST(ThreadTest, ErrorNumbersTranslate) {
  const struct {
    int Number;
    tThreadStartResult Start;
    tThreadJoinResult Join;
    tThreadCancelResult Cancel;
    tThreadKillResult Kill;
  } Cases[] = {
      {0, Start_OK, Join_OK, Cancel_OK, Kill_OK},
      {EAGAIN, Start_EAGAIN, Join_UnknownError, Cancel_UnknownError, Kill_UnknownError},
      {EINVAL, Start_EINVAL, Join_EINVAL, Cancel_UnknownError, Kill_EINVAL},
      {EPERM, Start_EPERM, Join_UnknownError, Cancel_UnknownError, Kill_UnknownError},
      {EDEADLK, Start_UnknownError, Join_EDEADLK, Cancel_UnknownError, Kill_UnknownError},
      {ESRCH, Start_UnknownError, Join_ESRCH, Cancel_ESRCH, Kill_ESRCH},
      {-1, Start_UnknownError, Join_UnknownError, Cancel_UnknownError, Kill_UnknownError},
      {99999, Start_UnknownError, Join_UnknownError, Cancel_UnknownError, Kill_UnknownError},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(ToStartResult(Case.Number), Case.Start) << Case.Number;
    EXPECT_EQ(ToJoinResult(Case.Number), Case.Join) << Case.Number;
    EXPECT_EQ(ToCancelResult(Case.Number), Case.Cancel) << Case.Number;
    EXPECT_EQ(ToKillResult(Case.Number), Case.Kill) << Case.Number;
  }
}
