#include <sched.h>

#include <cerrno>
#include <ctime>

#include "threads/threads.h"

namespace Threads {

namespace {

// The slot a thread counts itself in: threads take slots in turn.
unsigned int OwnSlot() {
  static std::atomic<unsigned int> NextSlot{0};
  thread_local const unsigned int Slot = NextSlot.fetch_add(1, std::memory_order_relaxed);
  return Slot % cReadMostlyLock::Slots;
}

// The read sides this thread holds now, for nested reads: a few locks at
// once at most; one held more often than that is counted as not nested.
struct tHeld {
  const cReadMostlyLock* Lock;
  unsigned int Depth;
};
const unsigned int HeldEntries = 8;
thread_local tHeld Held[HeldEntries];

tHeld* FindHeld(const cReadMostlyLock* Lock) {
  for (tHeld& Entry : Held)
    if (Entry.Lock == Lock && Entry.Depth != 0) return &Entry;
  return nullptr;
}

// After a read that was not nested: the entry that counts it from now on.
void NoteFirstHold(const cReadMostlyLock* Lock) {
  for (tHeld& Entry : Held)
    if (Entry.Depth == 0) {
      Entry.Lock = Lock;
      Entry.Depth = 1;
      return;
    }
}

void NoteReleased(const cReadMostlyLock* Lock) {
  if (tHeld* Entry = FindHeld(Lock)) --Entry->Depth;
}

// Short naps while readers leave: a writer's wait is rare and brief.
void Nap(unsigned int Round) {
  if (Round < 64) {
    sched_yield();
    return;
  }
  const timespec Pause{0, 20000};
  nanosleep(&Pause, nullptr);
}

}  // namespace

cReadMostlyLock::cReadMostlyLock() {}

cReadMostlyLock::~cReadMostlyLock() {}

void cReadMostlyLock::ReadLock() {
  std::atomic<long>& Readers = Slot[OwnSlot()].Readers;
  tHeld* Outer = FindHeld(this);
  if (Outer != nullptr) {
    // The writer that may wait now waits for the outer read anyway.
    Readers.fetch_add(1, std::memory_order_seq_cst);
    ++Outer->Depth;
    return;
  }
  for (;;) {
    Readers.fetch_add(1, std::memory_order_seq_cst);
    // A writer that set Writing before this count waits for it to go; one
    // that sets it after sees the count.
    if (!Writing.load(std::memory_order_seq_cst)) break;
    Readers.fetch_sub(1, std::memory_order_release);
    cMutexLock Lock(&GateMutex);
    while (Writing.load(std::memory_order_acquire))
      if (int Result = Gate.wait(&GateMutex)) FatalPlatformError("pthread_cond_wait", Result);
  }
  NoteFirstHold(this);
}

void cReadMostlyLock::ReadUnlock() {
  NoteReleased(this);
  Slot[OwnSlot()].Readers.fetch_sub(1, std::memory_order_release);
}

void cReadMostlyLock::WriteLock() {
  if (int Result = WriterMutex.lock()) FatalPlatformError("pthread_mutex_lock", Result);
  Writing.store(true, std::memory_order_seq_cst);
  // Not cancelled half-way in, with readers held off: a cancellation waits
  // for the next cancellation point.
  int CancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &CancelState);
  for (const tSlot& Each : Slot)
    for (unsigned int Round = 0; Each.Readers.load(std::memory_order_acquire) != 0; ++Round) Nap(Round);
  pthread_setcancelstate(CancelState, nullptr);
}

void cReadMostlyLock::WriteUnlock() {
  {
    cMutexLock Lock(&GateMutex);
    Writing.store(false, std::memory_order_release);
    Gate.broadcast();
  }
  WriterMutex.unlock();
}

}  // namespace Threads
