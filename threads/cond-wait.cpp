/*
 * Lets a thread wait for a flag, a notification or a deadline on the monotonic clock, while other
 * threads can end the wait early. Two booleans share one mutex and one condition; WaitFor serves
 * the flag and notification waits, and SleepUntil runs its own loop on the caller's deadline. A
 * set flag stays until a wait or ResetFlag clears it, whereas a notification counts only if it is
 * sent during the wait. An unexpected error from a wait ends the process.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "threads/threads.h"

namespace Threads {

void FatalPlatformError(const char* Call, int ErrorNumber) {
  std::fprintf(stderr, "%s failed: %s\n", Call, std::strerror(ErrorNumber));
  std::abort();
}

namespace {

// The condition of a cCondWait measures its deadlines on the monotonic clock.
struct cMonotonicCondAttr : cCondAttr {
  cMonotonicCondAttr() { setclock(CLOCK_MONOTONIC); }
};

}  // namespace

cCondWait::cCondWait() : Mutex(), Cond(), FlagIsSet(false), NotifyObtained(false) {
  // The clock can only be chosen when a condition is initialised, so the one already built is
  // destroyed and made again; no thread can be waiting on it yet.
  cMonotonicCondAttr Attr;
  Cond.destroy();
  Cond.init(&Attr);
}

cCondWait::~cCondWait() {
  Cond.broadcast();
  // Cond and Mutex are destroyed by their own destructors, in that order.
}

void cCondWait::SetFlag() {
  cMutexLock Lock(&Mutex);
  FlagIsSet = true;
  // Flag and notification waiters share Cond, so waking a single thread could pick one that waits
  // for the other kind.
  Cond.broadcast();
}

void cCondWait::ResetFlag() {
  cMutexLock Lock(&Mutex);
  FlagIsSet = false;
}

void cCondWait::SendNotify() {
  cMutexLock Lock(&Mutex);
  NotifyObtained = true;
  Cond.broadcast();
}

bool cCondWait::WaitForSetFlag(int TimeoutInMiliSeconds) {
  return WaitFor(&cCondWait::FlagIsSet, TimeoutInMiliSeconds);
}

bool cCondWait::WaitForNotification(int TimeoutInMiliSeconds) {
  return WaitFor(&cCondWait::NotifyObtained, TimeoutInMiliSeconds);
}

bool cCondWait::WaitFor(bool cCondWait::*Flag, int TimeoutInMiliSeconds) {
  cMutexLock Lock(&Mutex);
  bool IsNotification = Flag == &cCondWait::NotifyObtained;
  if (IsNotification) NotifyObtained = false;  // only notifications sent from now on count
  if (!(this->*Flag)) {
    if (TimeoutInMiliSeconds == 0) {
      if (int Result = Cond.wait(&Mutex)) FatalPlatformError("pthread_cond_wait", Result);
    } else {
      timespec Deadline;
      // Without the clock no deadline can be set: the wait does not block
      // (rather than without limit), and says why.
      if (!GetAbsoluteTime(&Deadline, TimeoutInMiliSeconds)) {
        ClockError = errno;
      } else {
        // SendNotify wakes flag waiters too; the loop sends them back to wait for the same
        // absolute deadline, so extra wake-ups do not lengthen the wait.
        while (!(this->*Flag)) {
          int Result = Cond.timedwait(&Mutex, &Deadline);
          if (Result == ETIMEDOUT) break;
          if (Result != 0) FatalPlatformError("pthread_cond_timedwait", Result);
        }
      }
    }
  }
  bool Result = this->*Flag;
  // Cleared under the same lock as the read, so one SetFlag satisfies one waiter.
  this->*Flag = false;
  return Result;
}

bool cCondWait::SleepUntil(const timespec& Given) {
  // pthread_cond_timedwait refuses nanoseconds out of range (EINVAL).
  timespec Deadline = Given;
  Deadline.tv_sec += static_cast<time_t>(Deadline.tv_nsec / 1000000000L);
  Deadline.tv_nsec %= 1000000000L;
  // The remainder keeps its sign: {10, -1} becomes {9, 999999999}.
  if (Deadline.tv_nsec < 0) {
    Deadline.tv_nsec += 1000000000L;
    Deadline.tv_sec -= 1;
  }
  cMutexLock Lock(&Mutex);
  while (!FlagIsSet) {
    int Result = Cond.timedwait(&Mutex, &Deadline);
    if (Result == ETIMEDOUT) break;
    if (Result != 0) FatalPlatformError("pthread_cond_timedwait", Result);
  }
  bool Result = FlagIsSet;
  FlagIsSet = false;
  return Result;
}

void cCondWait::SleepInMiliSeconds(int TimeInMiliseconds) {
  // A 0 passed on as it is would mean a wait without limit.
  WaitForSetFlag(TimeInMiliseconds > MinimumSleepTimeoutInMiliSeconds ? TimeInMiliseconds
                                                                      : MinimumSleepTimeoutInMiliSeconds);
}

timespec cCondWait::ComputeAbsoluteTime(timeval Clock, int MilisecondsFromNow) {
  long long Seconds = static_cast<long long>(Clock.tv_sec) + MilisecondsFromNow / 1000;
  long long Microseconds = static_cast<long long>(Clock.tv_usec) + (MilisecondsFromNow % 1000) * 1000LL;
  // One carry is enough, as the remainder is under a second: 100 s 600000 us plus 1500 ms gives
  // 101 s 1100000 us, hence 102 s 100000 us.
  if (Microseconds > 999999) {
    Seconds += 1;
    Microseconds -= 1000000;
  } else if (Microseconds < 0) {
    Seconds -= 1;
    Microseconds += 1000000;
  }
  timespec Result;
  Result.tv_sec = static_cast<time_t>(Seconds);
  Result.tv_nsec = static_cast<long>(Microseconds * 1000);
  return Result;
}

bool cCondWait::GetAbsoluteTime(timespec* AbsoluteTime, int MilisecondsFromNow) {
  timespec Now;
  if (clock_gettime(CLOCK_MONOTONIC, &Now) != 0) return false;
  timeval Clock;
  Clock.tv_sec = Now.tv_sec;
  Clock.tv_usec = static_cast<suseconds_t>(Now.tv_nsec / 1000);
  *AbsoluteTime = ComputeAbsoluteTime(Clock, MilisecondsFromNow);
  return true;
}

}  // namespace Threads
