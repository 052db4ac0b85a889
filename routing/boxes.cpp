#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <thread>

#include "routing/routing.h"

namespace Dravon {
namespace Messages {

namespace {

const bool Multiprocessor = std::thread::hardware_concurrency() > 1;

// How long a consumer watches its box before it sleeps.
constexpr std::chrono::microseconds WatchTime(50);

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// The box's locks, held for their scope. A contender blocks at once: trying
// a few hundred times first (to avoid sleeping in the kernel) measured
// slower, since every try takes the lock's cache line from its holder.
// Only a broken lock (not initialised, destroyed, or held by this thread
// already) fails to be taken: nothing could go on safely.
template <typename tObject, int (tObject::*Take)()>
class cBoxLock {
 public:
  explicit cBoxLock(tObject* aObject) : Object(aObject) {
    if (int Result = (Object->*Take)()) Threads::FatalPlatformError("box lock", Result);
  }
  ~cBoxLock() { Object->unlock(); }
  cBoxLock(const cBoxLock&) = delete;
  cBoxLock& operator=(const cBoxLock&) = delete;

 private:
  tObject* Object;
};

using cBoxWriteLock = cBoxLock<Threads::cRWLock, &Threads::cRWLock::wrlock>;
using cBoxReadLock = cBoxLock<Threads::cRWLock, &Threads::cRWLock::rdlock>;
using cBoxMutexLock = cBoxLock<Threads::cMutex, &Threads::cMutex::lock>;

// Counts a consumer as waiting for its scope; a waiter cancelled inside the
// wait must not leave the count raised behind it. Under the box's mutex.
class cCountedWaiter {
 public:
  explicit cCountedWaiter(unsigned int& aCount) : Count(aCount) { ++Count; }
  ~cCountedWaiter() { --Count; }
  cCountedWaiter(const cCountedWaiter&) = delete;
  cCountedWaiter& operator=(const cCountedWaiter&) = delete;

 private:
  unsigned int& Count;
};

}  // namespace

// ---- cMessagesBoxBase ----

cMessagesBoxBase::cMessagesBoxBase()
    : MessagesStorage(
          std::deque<tMessageData, cBlockAllocator<tMessageData>>(cBlockAllocator<tMessageData>(&BlockCache))) {
  Clear();
}

cMessagesBoxBase::~cMessagesBoxBase() { Clear(); }

void cMessagesBoxBase::Insert(tMessageData MessageData) {
  MessagesStorage.push(std::move(MessageData));
  const unsigned int Waiting = static_cast<unsigned int>(MessagesStorage.size());
  StoredCount.store(Waiting, std::memory_order_release);
  CountInsertion(Waiting);
}

namespace {
const size_t SpareRecords = 64;
const size_t SpareCapacity = 4096;
}  // namespace

void cMessagesBoxBase::InsertCopy(const tMessageData& MessageData) {
  if (Spare.empty()) {
    MessagesStorage.push(MessageData);
  } else {
    tMessageData Record = std::move(Spare.back());
    Spare.pop_back();
    Record.From.assign(MessageData.From);
    Record.Message.assign(MessageData.Message);
    MessagesStorage.push(std::move(Record));
  }
  const unsigned int Waiting = static_cast<unsigned int>(MessagesStorage.size());
  StoredCount.store(Waiting, std::memory_order_release);
  CountInsertion(Waiting);
}

bool cMessagesBoxBase::Get(tMessageData** MessageData) {
  *MessageData = nullptr;
  if (!MessagesStorage.empty()) *MessageData = &MessagesStorage.front();
  return *MessageData != nullptr;
}

bool cMessagesBoxBase::Remove() {
  if (MessagesStorage.empty()) return false;
  tMessageData& Front = MessagesStorage.front();
  if (Spare.size() < SpareRecords && Front.Message.capacity() <= SpareCapacity &&
      Front.From.capacity() <= SpareCapacity)
    Spare.push_back(std::move(Front));
  MessagesStorage.pop();
  StoredCount.store(static_cast<unsigned int>(MessagesStorage.size()), std::memory_order_release);
  return true;
}

bool cMessagesBoxBase::Take(tMessageData* MessageData) {
  if (MessagesStorage.empty()) return false;
  std::swap(*MessageData, MessagesStorage.front());
  return Remove();
}

void cMessagesBoxBase::Clear() {
  while (!MessagesStorage.empty()) MessagesStorage.pop();
  StoredCount.store(0, std::memory_order_release);
}

bool cMessagesBoxBase::IsEmpty() { return MessagesStorage.empty(); }

unsigned int cMessagesBoxBase::MessagesCount() { return static_cast<unsigned int>(MessagesStorage.size()); }

// ---- cMessagesBox_TS ----

void cMessagesBox_TS::Insert(tMessageData MessageData) {
  cBoxWriteLock Lock(&ReadWriteLock);
  cMessagesBoxBase::Insert(std::move(MessageData));
}

void cMessagesBox_TS::InsertCopy(const tMessageData& MessageData) {
  cBoxWriteLock Lock(&ReadWriteLock);
  cMessagesBoxBase::InsertCopy(MessageData);
}

bool cMessagesBox_TS::Get(tMessageData** MessageData) {
  cBoxReadLock Lock(&ReadWriteLock);
  return cMessagesBoxBase::Get(MessageData);
}

bool cMessagesBox_TS::Remove() {
  cBoxWriteLock Lock(&ReadWriteLock);
  return cMessagesBoxBase::Remove();
}

bool cMessagesBox_TS::Take(tMessageData* MessageData) {
  cBoxWriteLock Lock(&ReadWriteLock);
  return cMessagesBoxBase::Take(MessageData);
}

void cMessagesBox_TS::Clear() {
  cBoxWriteLock Lock(&ReadWriteLock);
  cMessagesBoxBase::Clear();
}

bool cMessagesBox_TS::IsEmpty() {
  cBoxReadLock Lock(&ReadWriteLock);
  return cMessagesBoxBase::IsEmpty();
}

unsigned int cMessagesBox_TS::MessagesCount() {
  cBoxReadLock Lock(&ReadWriteLock);
  return cMessagesBoxBase::MessagesCount();
}

// ---- cMessagesBox_TS_CV ----

namespace {

// Condition attributes for waits whose deadlines are read on the monotonic
// clock, so that setting the wall clock moves no time-out.
Threads::cCondAttr* MonotonicCondAttr() {
  static Threads::cCondAttr* Attr = [] {
    auto* Made = new Threads::cCondAttr;
    Made->setclock(CLOCK_MONOTONIC);
    return Made;
  }();
  return Attr;
}

}  // namespace

cMessagesBox_TS_CV::cMessagesBox_TS_CV() : CondVar(MonotonicCondAttr()), Limit(0), Waiters(0), SpinHint(true) {}

void cMessagesBox_TS_CV::SetLimit(unsigned int aLimit) {
  cBoxMutexLock Lock(&Mutex);
  Limit = aLimit;
}

void cMessagesBox_TS_CV::DropOverLimit() {
  while (Limit != 0 && StoredCount.load(std::memory_order_relaxed) >= Limit && cMessagesBox_TS::Remove())
    Dropped.fetch_add(1, std::memory_order_relaxed);
}

void cMessagesBox_TS_CV::SetSignal(int Descriptor) {
  cBoxMutexLock Lock(&Mutex);
  SignalDescriptor = Descriptor;
}

void cMessagesBox_TS_CV::Signal(int Descriptor) {
  // The exchange comes after the insertion: a consumer that armed before it
  // either took the message already or is told now.
  if (Descriptor < 0 || !SignalArmed.load(std::memory_order_seq_cst) ||
      !SignalArmed.exchange(false, std::memory_order_seq_cst))
    return;
  const uint64_t One = 1;
  ssize_t Ignored = ::write(Descriptor, &One, sizeof One);
  (void)Ignored;
}

template <typename tStore>
void cMessagesBox_TS_CV::InsertWith(tStore Store) {
  int Descriptor;
  {
    cBoxMutexLock Lock(&Mutex);
    DropOverLimit();
    Store();
    if (Waiters != 0) CondVar.broadcast();
    Descriptor = SignalDescriptor;
  }
  Signal(Descriptor);
}

void cMessagesBox_TS_CV::Insert(tMessageData MessageData) {
  InsertWith([&] { cMessagesBox_TS::Insert(std::move(MessageData)); });
}

bool cMessagesBox_TS_CV::SpinForMessage() {
  if (!Multiprocessor || !SpinHint) return false;
  using Clock = std::chrono::steady_clock;
  const auto Limit = Clock::now() + WatchTime;
  for (;;) {
    for (int Index = 0; Index < 32; ++Index) {
      if (StoredCount.load(std::memory_order_acquire) != 0) return true;
      Relax();
    }
    if (Clock::now() >= Limit) {
      SpinHint = false;  // messages come slower than a spin: sleep until they come fast again
      return false;
    }
  }
}

void cMessagesBox_TS_CV::InsertCopy(const tMessageData& MessageData) {
  InsertWith([&] { cMessagesBox_TS::InsertCopy(MessageData); });
}

void cMessagesBox_TS_CV::WaitForMessage() {
  if (StoredCount.load(std::memory_order_acquire) != 0) {
    return;
  }
  if (SpinForMessage()) return;
  const auto Asleep = std::chrono::steady_clock::now();
  {
    cBoxMutexLock Lock(&Mutex);
    while (cMessagesBox_TS::IsEmpty()) {
      cCountedWaiter Waiting(Waiters);
      CondVar.wait(&Mutex);
    }
  }
  // A sleep that a watch would have ended means messages come fast again:
  // watch before the next one. (A longer bound, twice the watch, kept a
  // consumer that hears a message every 100 us or so spinning in vain, on
  // processors its producers needed.)
  if (std::chrono::steady_clock::now() - Asleep < WatchTime) SpinHint = true;
}

bool cMessagesBox_TS_CV::WaitForMessage(unsigned int TimeoutMs) {
  if (StoredCount.load(std::memory_order_acquire) != 0) return true;
  if (TimeoutMs == 0) return false;
  timespec Deadline;
  if (clock_gettime(CLOCK_MONOTONIC, &Deadline) != 0) Threads::FatalPlatformError("clock_gettime", errno);
  Deadline.tv_sec += static_cast<time_t>(TimeoutMs / 1000);
  Deadline.tv_nsec += static_cast<long>(TimeoutMs % 1000) * 1000000L;
  if (Deadline.tv_nsec >= 1000000000L) {
    Deadline.tv_nsec -= 1000000000L;
    ++Deadline.tv_sec;
  }
  cBoxMutexLock Lock(&Mutex);
  while (cMessagesBox_TS::IsEmpty()) {
    cCountedWaiter Waiting(Waiters);
    int Result = CondVar.timedwait(&Mutex, &Deadline);
    if (Result == ETIMEDOUT) return !cMessagesBox_TS::IsEmpty();
    if (Result != 0) Threads::FatalPlatformError("pthread_cond_timedwait", Result);
  }
  return true;
}

}  // namespace Messages
}  // namespace Dravon
