/*
 * Runs a subclass's Main on a POSIX thread and turns the platform's error numbers into the
 * enumerations callers see. Start hands the object itself to the new thread, which goes through a
 * static router back into the object and leaves Main's result in a field for the owner to read
 * after Join. The processor count stands apart and shares no state with the threads.
 */
#include "threads/threads.h"

#include <sched.h>

#include <thread>

namespace Threads {

tThreadStartResult ToStartResult(int ErrorNumber) {
  switch (ErrorNumber) {
    case 0:
      return Start_OK;
    case EAGAIN:
      return Start_EAGAIN;
    case EINVAL:
      return Start_EINVAL;
    case EPERM:
      return Start_EPERM;
    default:
      return Start_UnknownError;
  }
}

tThreadJoinResult ToJoinResult(int ErrorNumber) {
  switch (ErrorNumber) {
    case 0:
      return Join_OK;
    case EDEADLK:
      return Join_EDEADLK;
    case EINVAL:
      return Join_EINVAL;
    case ESRCH:
      return Join_ESRCH;
    default:
      return Join_UnknownError;
  }
}

tThreadCancelResult ToCancelResult(int ErrorNumber) {
  switch (ErrorNumber) {
    case 0:
      return Cancel_OK;
    case ESRCH:
      return Cancel_ESRCH;
    default:
      return Cancel_UnknownError;
  }
}

tThreadKillResult ToKillResult(int ErrorNumber) {
  switch (ErrorNumber) {
    case 0:
      return Kill_OK;
    case ESRCH:
      return Kill_ESRCH;
    case EINVAL:
      return Kill_EINVAL;
    default:
      return Kill_UnknownError;
  }
}

cThread::cThread() : T(), ThreadReturnValue(0) {}

// The new thread may reach Main before pthread_create has stored T, so Main must not rely on T.
tThreadStartResult cThread::Start() { return ToStartResult(pthread_create(&T, nullptr, &cThread::ThreadRouter, this)); }

tThreadJoinResult cThread::Join() { return ToJoinResult(pthread_join(T, nullptr)); }

tThreadCancelResult cThread::Cancel() { return ToCancelResult(pthread_cancel(T)); }

tThreadKillResult cThread::Kill(int Signal) { return ToKillResult(pthread_kill(T, Signal)); }

int cThread::GetReturnValue() { return ThreadReturnValue; }

void* cThread::ThreadRouter(void* Arguments) {
  static_cast<cThread*>(Arguments)->ExecuteThread();
  return nullptr;
}

// No lock guards the value; the join orders this write before the owner's read. Cancellation
// unwinds out of Main before the assignment, so the field keeps what it held, 0 on a first run.
void cThread::ExecuteThread() { ThreadReturnValue = Main(); }

unsigned int ProcessorCount() {
  // Initialised once even when threads race here; a later change of affinity goes unnoticed.
  static const unsigned int Count = [] {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    // Fails where the kernel's mask is larger than cpu_set_t, hence the fallback below. Bound to
    // processors 0 and 1, the count is 2.
    if (sched_getaffinity(0, sizeof(Set), &Set) == 0 && CPU_COUNT(&Set) > 0)
      return static_cast<unsigned int>(CPU_COUNT(&Set));
    const unsigned int Online = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 for unknown.
    return Online > 0 ? Online : 1u;
  }();
  return Count;
}

}  // namespace Threads
