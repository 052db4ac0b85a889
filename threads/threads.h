// Threads: object wrappers over POSIX threads and synchronisation objects,
// and cCondWait, the flag and notification waiter with millisecond time-outs
// on which every sleeping or waiting thread of Dravon rests.
//
// Every wrapper holds one POSIX object at a fixed address: wrappers (and the
// objects that contain them) are never copied or moved. Results are POSIX
// result codes (0 for success) unless stated otherwise; platform error
// numbers that cThread reports are translated into the enumerations below by
// one function per enumeration.
//
// Locks are held through the scope guards cMutexLock, cReadLock,
// cWriteLock and those of cReadMostlyLock, so that an exception or the unwinding of a cancelled thread
// releases them:
//
//   void cQueue::Add(cItem Item) {
//     Threads::cMutexLock Lock(&Mutex);  // unlocked when Lock goes out of scope
//     Items.push_back(std::move(Item));
//   }
#ifndef DRAVON_THREADS_THREADS_H
#define DRAVON_THREADS_THREADS_H

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace Threads {

// ---- thread wrapper ----

enum tThreadStartResult {
  Start_Uninitialized = 0,
  Start_OK = 1,
  Start_EAGAIN = 2,
  Start_EINVAL = 3,
  Start_EPERM = 4,
  Start_UnknownError = 5
};

enum tThreadJoinResult {
  Join_Uninitialized = 0,
  Join_OK = 1,
  Join_EDEADLK = 2,
  Join_EINVAL = 3,
  Join_ESRCH = 4,
  Join_UnknownError = 5
};

enum tThreadCancelResult { Cancel_Uninitialized = 0, Cancel_OK = 1, Cancel_ESRCH = 2, Cancel_UnknownError = 3 };

enum tThreadKillResult { Kill_Uninitialized = 0, Kill_OK = 1, Kill_ESRCH = 2, Kill_EINVAL = 3, Kill_UnknownError = 4 };

// Platform result (0 or an error number) to enumerator; numbers outside the
// table give the unknown-error enumerator.
tThreadStartResult ToStartResult(int ErrorNumber);
tThreadJoinResult ToJoinResult(int ErrorNumber);
tThreadCancelResult ToCancelResult(int ErrorNumber);
tThreadKillResult ToKillResult(int ErrorNumber);

// Base of every worker thread: a subclass overrides Main, Start runs it on a
// new POSIX thread (joinable, cancellation enabled and deferred), and the
// value Main returns is kept for GetReturnValue.
//
// Calling order: construct; Start; then let Main finish or Cancel; Join; read
// GetReturnValue; destroy. Start, Join, Cancel and Kill are called by the
// owner's thread; the class has no lock. The object must outlive its thread,
// so an owner that cancels joins before it destroys the object. A cancelled
// thread stores no value. The class has no virtual destructor: objects are
// destroyed through their concrete type.
class cThread {
 public:
  cThread();
  // Creates the thread. On failure no thread exists and Start may be called
  // again. Must not be called while an earlier thread is not yet joined.
  tThreadStartResult Start();
  // Blocks until the thread has ended. Join_EDEADLK when called from the
  // thread itself.
  tThreadJoinResult Join();
  // Requests cancellation and returns at once; the thread ends at its next
  // cancellation point (for example a wait of cCondWait).
  tThreadCancelResult Cancel();
  // Sends Signal to the thread (0 only checks that it exists).
  tThreadKillResult Kill(int Signal);
  // The value Main returned; 0 until then. Reliable after Join_OK.
  int GetReturnValue();
  virtual int Main() = 0;

 private:
  static void* ThreadRouter(void* Arguments);
  void ExecuteThread();

  pthread_t T;
  int ThreadReturnValue;
};

// ---- synchronisation primitives ----

// Thinly wraps a pthread_mutexattr_t.
class cMutexAttr {
 public:
  cMutexAttr() { init(); }
  ~cMutexAttr() { destroy(); }
  cMutexAttr(const cMutexAttr&) = delete;
  cMutexAttr& operator=(const cMutexAttr&) = delete;
  pthread_mutexattr_t* get() { return &MA; }
  int init() { return pthread_mutexattr_init(&MA); }
  int destroy() { return pthread_mutexattr_destroy(&MA); }
  int settype(int Type) { return pthread_mutexattr_settype(&MA, Type); }

 protected:
  pthread_mutexattr_t MA;
};

// Thinly wraps a pthread_mutex_t (default attributes: not recursive).
class cMutex {
 public:
  cMutex() { init(nullptr); }
  explicit cMutex(cMutexAttr* Attr) { init(Attr); }
  ~cMutex() { destroy(); }
  cMutex(const cMutex&) = delete;
  cMutex& operator=(const cMutex&) = delete;
  pthread_mutex_t* get() { return &M; }
  int init(cMutexAttr* Attr) { return pthread_mutex_init(&M, Attr != nullptr ? Attr->get() : nullptr); }
  int destroy() { return pthread_mutex_destroy(&M); }
  int lock() { return pthread_mutex_lock(&M); }
  int unlock() { return pthread_mutex_unlock(&M); }
  int trylock() { return pthread_mutex_trylock(&M); }

 protected:
  pthread_mutex_t M;
};

// Thinly wraps a pthread_condattr_t.
class cCondAttr {
 public:
  cCondAttr() { init(); }
  ~cCondAttr() { destroy(); }
  cCondAttr(const cCondAttr&) = delete;
  cCondAttr& operator=(const cCondAttr&) = delete;
  pthread_condattr_t* get() { return &CA; }
  int init() { return pthread_condattr_init(&CA); }
  int destroy() { return pthread_condattr_destroy(&CA); }
  // The clock against which timedwait deadlines are read.
  int setclock(clockid_t Clock) { return pthread_condattr_setclock(&CA, Clock); }

 private:
  pthread_condattr_t CA;
};

// Thinly wraps a pthread_cond_t. Default attributes: timedwait deadlines are
// absolute wall-clock (CLOCK_REALTIME) times.
class cCond {
 public:
  cCond() { init(nullptr); }
  explicit cCond(cCondAttr* Attr) { init(Attr); }
  ~cCond() { destroy(); }
  cCond(const cCond&) = delete;
  cCond& operator=(const cCond&) = delete;
  pthread_cond_t* get() { return &C; }
  int init(cCondAttr* Attr) { return pthread_cond_init(&C, Attr != nullptr ? Attr->get() : nullptr); }
  int destroy() { return pthread_cond_destroy(&C); }
  int signal() { return pthread_cond_signal(&C); }
  int broadcast() { return pthread_cond_broadcast(&C); }
  // Cancellation points. A cancelled waiter re-acquires the mutex before it
  // unwinds: hold the mutex through a scope guard.
  int wait(cMutex* M) { return pthread_cond_wait(&C, M->get()); }
  int timedwait(cMutex* M, const timespec* T) { return pthread_cond_timedwait(&C, M->get(), T); }

 private:
  pthread_cond_t C;
};

// Thinly wraps a pthread_rwlockattr_t.
class cRWLockAttr {
 public:
  cRWLockAttr() { init(); }
  ~cRWLockAttr() { destroy(); }
  cRWLockAttr(const cRWLockAttr&) = delete;
  cRWLockAttr& operator=(const cRWLockAttr&) = delete;
  pthread_rwlockattr_t* get() { return &RWLA; }
  int init() { return pthread_rwlockattr_init(&RWLA); }
  int destroy() { return pthread_rwlockattr_destroy(&RWLA); }
  int setkind_np(int Kind) { return pthread_rwlockattr_setkind_np(&RWLA, Kind); }

 private:
  pthread_rwlockattr_t RWLA;
};

// Thinly wraps a pthread_rwlock_t.
class cRWLock {
 public:
  cRWLock() { init(nullptr); }
  explicit cRWLock(cRWLockAttr* Attr) { init(Attr); }
  ~cRWLock() { destroy(); }
  cRWLock(const cRWLock&) = delete;
  cRWLock& operator=(const cRWLock&) = delete;
  pthread_rwlock_t* get() { return &RWL; }
  int init(cRWLockAttr* Attr) { return pthread_rwlock_init(&RWL, Attr != nullptr ? Attr->get() : nullptr); }
  int destroy() { return pthread_rwlock_destroy(&RWL); }
  // Repeats while the platform reports too many read locks (EAGAIN).
  int rdlock() {
    int Result;
    while ((Result = pthread_rwlock_rdlock(&RWL)) == EAGAIN) {
    }
    return Result;
  }
  int tryrdlock() { return pthread_rwlock_tryrdlock(&RWL); }
  int wrlock() { return pthread_rwlock_wrlock(&RWL); }
  int trywrlock() { return pthread_rwlock_trywrlock(&RWL); }
  int unlock() { return pthread_rwlock_unlock(&RWL); }

 private:
  pthread_rwlock_t RWL;
};

// Ends the process with "<Call> failed: <reason>" on the error stream. For
// platform results that only a broken object or a programming error gives
// (a lock that fails, a wait that reports EINVAL): going on would spin or
// corrupt, so the call is named and the process stops.
[[noreturn]] void FatalPlatformError(const char* Call, int ErrorNumber);

// Holds a cMutex locked for the guard's scope.
class cMutexLock {
 public:
  explicit cMutexLock(cMutex* aMutex) : Mutex(aMutex) {
    if (int Result = Mutex->lock()) FatalPlatformError("pthread_mutex_lock", Result);
  }
  ~cMutexLock() { Mutex->unlock(); }
  cMutexLock(const cMutexLock&) = delete;
  cMutexLock& operator=(const cMutexLock&) = delete;

 private:
  cMutex* Mutex;
};

// Holds a cRWLock shared (read) for the guard's scope.
class cReadLock {
 public:
  explicit cReadLock(cRWLock* aLock) : Lock(aLock) {
    if (int Result = Lock->rdlock()) FatalPlatformError("pthread_rwlock_rdlock", Result);
  }
  ~cReadLock() { Lock->unlock(); }
  cReadLock(const cReadLock&) = delete;
  cReadLock& operator=(const cReadLock&) = delete;

 private:
  cRWLock* Lock;
};

// Holds a cRWLock exclusive (write) for the guard's scope.
class cWriteLock {
 public:
  explicit cWriteLock(cRWLock* aLock) : Lock(aLock) {
    if (int Result = Lock->wrlock()) FatalPlatformError("pthread_rwlock_wrlock", Result);
  }
  ~cWriteLock() { Lock->unlock(); }
  cWriteLock(const cWriteLock&) = delete;
  cWriteLock& operator=(const cWriteLock&) = delete;

 private:
  cRWLock* Lock;
};

// ---- a read-write lock for data read on every message ----

// For a table that every message reads and that changes rarely (the router's
// subscriptions): a reader touches only a counter of its own (one per slot;
// threads take slots in turn, 64 of them), so readers on different
// processors never share a cache line; a writer holds new readers off and
// waits until the readers inside have left, so a stream of readers never
// starves it (unlike a reader-preferring cRWLock). Writers take turns.
//
// A thread that holds the read side may take it again (nested reads go in
// even while a writer waits, since the writer waits for the outer one
// anyway); it must not take the write side while it reads, nor wait while
// it reads for a thread that is about to read. Every call may run on any
// thread. A reader's wait for a writer is a cancellation point (a reader
// cancelled there holds nothing); a writer's wait for readers is not. Held
// through cReadMostlyReadLock and cReadMostlyWriteLock.
class cReadMostlyLock {
 public:
  cReadMostlyLock();
  ~cReadMostlyLock();
  cReadMostlyLock(const cReadMostlyLock&) = delete;
  cReadMostlyLock& operator=(const cReadMostlyLock&) = delete;
  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  static const unsigned int Slots = 64;

 private:
  struct alignas(64) tSlot {
    std::atomic<long> Readers{0};
  };
  tSlot Slot[Slots];
  std::atomic<bool> Writing{false};
  cMutex WriterMutex;  // one writer at a time
  cMutex GateMutex;    // readers held off wait on Gate
  cCond Gate;
};

// Holds a cReadMostlyLock shared (read) for the guard's scope.
class cReadMostlyReadLock {
 public:
  explicit cReadMostlyReadLock(cReadMostlyLock* aLock) : Lock(aLock) { Lock->ReadLock(); }
  ~cReadMostlyReadLock() { Lock->ReadUnlock(); }
  cReadMostlyReadLock(const cReadMostlyReadLock&) = delete;
  cReadMostlyReadLock& operator=(const cReadMostlyReadLock&) = delete;

 private:
  cReadMostlyLock* Lock;
};

// Holds a cReadMostlyLock exclusive (write) for the guard's scope.
class cReadMostlyWriteLock {
 public:
  explicit cReadMostlyWriteLock(cReadMostlyLock* aLock) : Lock(aLock) { Lock->WriteLock(); }
  ~cReadMostlyWriteLock() { Lock->WriteUnlock(); }
  cReadMostlyWriteLock(const cReadMostlyWriteLock&) = delete;
  cReadMostlyWriteLock& operator=(const cReadMostlyWriteLock&) = delete;

 private:
  cReadMostlyLock* Lock;
};

// ---- conditional wait ----

// A sticky flag and a one-shot notification, both waited for with a time-out
// in milliseconds, on one mutex and one condition.
//
// - Flag: SetFlag sets it and wakes waiters; the first WaitForSetFlag that
//   sees it returns true and clears it (so one SetFlag releases at most one
//   waiter with true). A flag set while nobody waits stays set until the next
//   WaitForSetFlag or ResetFlag. SleepInMiliSeconds is a flag wait: SetFlag
//   ends it early.
// - Notification: WaitForNotification discards any earlier notification when
//   it starts and returns true only for a SendNotify made during the wait.
//
// Time-outs: a positive time-out bounds the wait; the deadline is fixed once
// per call, so wake-ups never lengthen it. 0 means no time limit: the wait
// returns at the first wake-up, whatever caused it (a SetFlag, a SendNotify,
// or a spurious wake-up). A negative time-out does not block: the call
// returns the current state of its flag, consuming it.
//
// Deadlines are measured on the monotonic clock, so stepping the wall clock
// (a time synchronisation) neither stretches nor shortens a wait. Should that
// clock not be readable, a timed wait does not block: it returns the current
// state of its flag, consuming it, and GetClockError gives the reason.
//
// Every operation may be called from any thread at once. The waits are
// cancellation points; a thread cancelled inside one releases the mutex as it
// unwinds, and the object stays usable by others. Destroy the object only
// when no thread is inside one of its operations.
class cCondWait {
 public:
  cCondWait();
  ~cCondWait();
  cCondWait(const cCondWait&) = delete;
  cCondWait& operator=(const cCondWait&) = delete;

  void SetFlag();
  void ResetFlag();
  // Blocks until the flag is set or the time-out passes (see above); returns
  // the flag as found at the end and clears it.
  bool WaitForSetFlag(int TimeoutInMiliSeconds);
  void SendNotify();
  // Blocks until a notification sent after the call began arrives or the
  // time-out passes; returns whether one arrived.
  bool WaitForNotification(int TimeoutInMiliSeconds);
  // Sleeps on the flag for TimeInMiliseconds, at least 3 ms (so never without
  // a limit); SetFlag ends the sleep early.
  void SleepInMiliSeconds(int TimeInMiliseconds);
  // Sleeps on the flag until Deadline on CLOCK_MONOTONIC (returns at once
  // when it has passed); SetFlag ends the sleep early. Returns the flag as
  // found at the end and clears it. For schedules of absolute deadlines,
  // where lateness must not add up from one sleep to the next. A deadline
  // whose nanoseconds lie outside 0..999999999 is taken as the time it
  // names (-1 ns is a nanosecond before the second).
  bool SleepUntil(const timespec& Deadline);
  // The error number of the last failed read of the monotonic clock by a
  // timed wait of this object, 0 when none failed. Any thread.
  int GetClockError() const { return ClockError.load(std::memory_order_relaxed); }

  // Deadline arithmetic: Clock plus MilisecondsFromNow (which may be
  // negative), microseconds normalised into 0..999999, as a timespec.
  // 100 s + 600000 us and 1500 ms give 102 s + 100000000 ns.
  static timespec ComputeAbsoluteTime(timeval Clock, int MilisecondsFromNow);

 private:
  // The deadline MilisecondsFromNow from now on the condition's clock; false,
  // and AbsoluteTime unchanged, when the clock cannot be read.
  bool GetAbsoluteTime(timespec* AbsoluteTime, int MilisecondsFromNow);
  bool WaitFor(bool cCondWait::*Flag, int TimeoutInMiliSeconds);

  cMutex Mutex;
  cCond Cond;           // on CLOCK_MONOTONIC
  bool FlagIsSet;       // guarded by Mutex
  bool NotifyObtained;  // guarded by Mutex
  std::atomic<int> ClockError{0};
  static const int MinimumSleepTimeoutInMiliSeconds = 3;
};

// The processors this process may run on (its affinity, as taskset or a
// container's cpuset gives it; at least 1), counted once: what every
// decision to spin rather than sleep, and every thread pool's size, goes
// by. Any thread.
unsigned int ProcessorCount();
// Whether another thread may run while this one spins: more than one.
inline bool IsMultiprocessor() { return ProcessorCount() > 1; }

}  // namespace Threads

#endif
