#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <thread>

#include "routing/routing.h"

namespace Dravon {
namespace Messages {

namespace {



// Holds one of the box's mutexes for its scope; a null mutex holds nothing
// (the batch lock, which only a limited box takes). Only a broken lock (not
// initialised, destroyed, or held by this thread already) fails to be taken:
// nothing could go on safely.
class cBoxLock {
 public:
  explicit cBoxLock(Threads::cMutex* aMutex) : Mutex(aMutex) {
    if (Mutex != nullptr)
      if (int Result = Mutex->lock()) Threads::FatalPlatformError("box lock", Result);
  }
  ~cBoxLock() {
    if (Mutex != nullptr) Mutex->unlock();
  }
  cBoxLock(const cBoxLock&) = delete;
  cBoxLock& operator=(const cBoxLock&) = delete;

 private:
  Threads::cMutex* Mutex;
};

// Counts a consumer as waiting for its scope; a waiter cancelled inside the
// wait must not leave the count raised behind it. Under the box's mutex.
class cCountedWaiter {
 public:
  explicit cCountedWaiter(std::atomic<unsigned int>& aCount) : Count(aCount) {
    Count.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  ~cCountedWaiter() { Count.fetch_sub(1, std::memory_order_relaxed); }
  cCountedWaiter(const cCountedWaiter&) = delete;
  cCountedWaiter& operator=(const cCountedWaiter&) = delete;

 private:
  std::atomic<unsigned int>& Count;
};

// Records kept for reuse past a batch or a lane's end, and the largest
// string storage a kept record may hold.
const size_t KeptRecords = 4096;
const size_t KeptCapacity = 4096;

void Trim(std::string* Text) {
  if (Text->capacity() > KeptCapacity) std::string().swap(*Text);
}

}  // namespace

// One sender's lane (or a few senders' that share it): Records[Head, Used)
// wait, in order; the records past Used keep their storage. Guarded by Mutex,
// which its producers hold for one insertion and the consumer for one swap.
struct alignas(64) tLane {
  Threads::cMutex Mutex;
  std::vector<tQueuedMessage> Records;
  size_t Head = 0;
  size_t Used = 0;
  std::string LastFrom;  // the sender of Records[Used - 1] while Head < Used
  std::atomic<unsigned int> Count{0};       // Used - Head, for other threads
  std::atomic<unsigned long> Inserted{0};   // written under Mutex

  // Under Mutex, after Head or Used changed: an emptied lane starts over.
  void Counted() {
    if (Head == Used) Head = Used = 0;
    Count.store(static_cast<unsigned int>(Used - Head), std::memory_order_release);
  }
};

// ---- cMessagesBoxBase ----

cMessagesBoxBase::cMessagesBoxBase() {
  for (auto& Lane : LaneTable) Lane.store(nullptr, std::memory_order_relaxed);
}

cMessagesBoxBase::~cMessagesBoxBase() {
  for (auto& Lane : LaneTable) delete Lane.load(std::memory_order_relaxed);
}

tLane* cMessagesBoxBase::LaneFor(const std::string& From) {
  std::atomic<tLane*>& Slot = LaneTable[std::hash<std::string>()(From) % Lanes];
  tLane* Lane = Slot.load(std::memory_order_acquire);
  if (Lane != nullptr) return Lane;
  cBoxLock Lock(&LanesMutex);
  Lane = Slot.load(std::memory_order_relaxed);
  if (Lane == nullptr) {
    Lane = new tLane;
    Slot.store(Lane, std::memory_order_release);
  }
  return Lane;
}

void cMessagesBoxBase::Store(tMessageData* MessageData, bool Copy, bool Accounted) {
  if (!Accounted && Limited.load(std::memory_order_relaxed)) Stored.fetch_add(1, std::memory_order_relaxed);
  tLane* Lane = LaneFor(MessageData->From);
  cBoxLock Lock(&Lane->Mutex);
  if (Lane->Used == Lane->Records.size()) Lane->Records.emplace_back();
  tQueuedMessage& Record = Lane->Records[Lane->Used];
  // A run starts in an empty lane or where the sender changes.
  Record.RunStart = Lane->Head == Lane->Used || Lane->LastFrom != MessageData->From;
  if (Record.RunStart) {
    Lane->LastFrom.assign(MessageData->From);
    Record.Data.From.assign(MessageData->From);
  }
  if (Copy)
    Record.Data.Message.assign(MessageData->Message);
  else
    Record.Data.Message.swap(MessageData->Message);
  ++Lane->Used;
  Lane->Counted();
  Lane->Inserted.store(Lane->Inserted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void cMessagesBoxBase::Insert(tMessageData MessageData) { Store(&MessageData, false, false); }

void cMessagesBoxBase::InsertCopy(const tMessageData& MessageData) {
  Store(const_cast<tMessageData*>(&MessageData), true, false);
}

void cMessagesBoxBase::Fill(tQueuedMessage* Message) {
  if (Message->RunStart)
    BatchFrom.assign(Message->Data.From);
  else
    Message->Data.From.assign(BatchFrom);
  Message->RunStart = true;  // it carries its sender now
}

template <typename tAction>
bool cMessagesBoxBase::OnNextLaneWithMessages(tAction Action) {
  for (unsigned int Step = 0; Step < Lanes; ++Step) {
    const unsigned int Index = (NextLane + Step) % Lanes;
    tLane* Lane = LaneTable[Index].load(std::memory_order_acquire);
    if (Lane == nullptr || Lane->Count.load(std::memory_order_acquire) == 0) continue;
    cBoxLock Lock(&Lane->Mutex);
    if (Lane->Head == Lane->Used) continue;
    Action(Lane, Index);
    Lane->Counted();
    return true;
  }
  return false;
}

tQueuedMessage* cMessagesBoxBase::Front() {
  if (BatchNext == BatchEnd) {
    // The batch is read: its records go to the lane taken next, for reuse.
    if (Batch.size() > KeptRecords) Batch.resize(KeptRecords);
    const bool Taken = OnNextLaneWithMessages([this](tLane* Lane, unsigned int Index) {
      Batch.swap(Lane->Records);
      BatchNext = Lane->Head;
      BatchEnd = Lane->Used;
      Lane->Head = Lane->Used = 0;
      NextLane = (Index + 1) % Lanes;
    });
    if (!Taken) return nullptr;
    BatchLeft.store(static_cast<unsigned int>(BatchEnd - BatchNext), std::memory_order_release);
    NoteWaiting(GetWaiting());
  }
  tQueuedMessage* Message = &Batch[BatchNext];
  Fill(Message);
  return Message;
}

void cMessagesBoxBase::Advance() {
  ++BatchNext;
  BatchLeft.store(static_cast<unsigned int>(BatchEnd - BatchNext), std::memory_order_release);
}

void cMessagesBoxBase::Removed() {
  if (Limited.load(std::memory_order_relaxed)) Stored.fetch_sub(1, std::memory_order_relaxed);
}

bool cMessagesBoxBase::Get(tMessageData** MessageData) {
  cBoxLock Lock(BatchLockIfLimited());
  tQueuedMessage* Message = Front();
  *MessageData = Message != nullptr ? &Message->Data : nullptr;
  return Message != nullptr;
}

bool cMessagesBoxBase::Remove() {
  cBoxLock Lock(BatchLockIfLimited());
  tQueuedMessage* Message = Front();
  if (Message == nullptr) return false;
  Trim(&Message->Data.Message);
  Advance();
  Removed();
  return true;
}

bool cMessagesBoxBase::Take(tMessageData* MessageData) {
  cBoxLock Lock(BatchLockIfLimited());
  tQueuedMessage* Message = Front();
  if (Message == nullptr) return false;
  std::swap(*MessageData, Message->Data);
  Trim(&Message->Data.Message);
  Trim(&Message->Data.From);
  Advance();
  Removed();
  return true;
}

bool cMessagesBoxBase::DropFront() {
  cBoxLock Lock(&BatchLock);
  if (BatchNext != BatchEnd) {
    Fill(&Batch[BatchNext]);
    Advance();
    return true;
  }
  return OnNextLaneWithMessages([](tLane* Lane, unsigned int) {
    tQueuedMessage& Dropped = Lane->Records[Lane->Head];
    // The next record keeps the run's sender.
    tQueuedMessage* Next = Lane->Head + 1 < Lane->Used ? &Lane->Records[Lane->Head + 1] : nullptr;
    if (Next != nullptr && !Next->RunStart) {
      Next->Data.From.swap(Dropped.Data.From);
      Next->RunStart = true;
    }
    ++Lane->Head;
  });
}

void cMessagesBoxBase::Clear() {
  cBoxLock Lock(BatchLockIfLimited());
  long Cleared = static_cast<long>(BatchEnd - BatchNext);
  BatchNext = BatchEnd = 0;
  BatchLeft.store(0, std::memory_order_release);
  for (auto& Slot : LaneTable) {
    tLane* Lane = Slot.load(std::memory_order_acquire);
    if (Lane == nullptr) continue;
    cBoxLock LaneLock(&Lane->Mutex);
    Cleared += static_cast<long>(Lane->Used - Lane->Head);
    Lane->Head = Lane->Used;
    Lane->Counted();
  }
  if (Limited.load(std::memory_order_relaxed)) Stored.fetch_sub(Cleared, std::memory_order_relaxed);
}

bool cMessagesBoxBase::IsEmpty() { return GetWaiting() == 0; }

unsigned int cMessagesBoxBase::MessagesCount() { return GetWaiting(); }

unsigned long cMessagesBoxBase::GetInsertedCount() const {
  unsigned long Total = 0;
  for (const auto& Slot : LaneTable)
    if (const tLane* Lane = Slot.load(std::memory_order_acquire)) Total += Lane->Inserted.load(std::memory_order_relaxed);
  return Total;
}

unsigned int cMessagesBoxBase::GetWaiting() const {
  unsigned int Total = BatchLeft.load(std::memory_order_acquire);
  for (const auto& Slot : LaneTable)
    if (const tLane* Lane = Slot.load(std::memory_order_acquire)) Total += Lane->Count.load(std::memory_order_acquire);
  return Total;
}

void cMessagesBoxBase::NoteWaiting(unsigned int Waiting) const {
  unsigned int Most = MostWaiting.load(std::memory_order_relaxed);
  while (Waiting > Most && !MostWaiting.compare_exchange_weak(Most, Waiting, std::memory_order_relaxed)) {
  }
}

unsigned int cMessagesBoxBase::GetMostWaiting() const {
  NoteWaiting(GetWaiting());
  return MostWaiting.load(std::memory_order_relaxed);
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

cMessagesBox_TS_CV::cMessagesBox_TS_CV() : CondVar(MonotonicCondAttr()) {}

void cMessagesBox_TS_CV::SetLimit(unsigned int aLimit) {
  // Counted from now on, starting with what waits.
  Stored.store(static_cast<long>(GetWaiting()), std::memory_order_relaxed);
  Limit.store(aLimit, std::memory_order_relaxed);
  Limited.store(aLimit != 0, std::memory_order_seq_cst);
  while (aLimit != 0 && Stored.load(std::memory_order_relaxed) > static_cast<long>(aLimit) && DropFront()) {
    Stored.fetch_sub(1, std::memory_order_relaxed);
    Dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void cMessagesBox_TS_CV::MakeRoom() {
  const long Most = static_cast<long>(Limit.load(std::memory_order_relaxed));
  const long Now = Stored.fetch_add(1, std::memory_order_relaxed) + 1;
  NoteWaiting(static_cast<unsigned int>(std::min(Now, Most)));
  if (Now <= Most) return;
  // One message goes for this one. When every message counted is still on
  // its way in, one of them is about to be stored: look again.
  for (;;) {
    if (DropFront()) {
      Stored.fetch_sub(1, std::memory_order_relaxed);
      Dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (Stored.load(std::memory_order_relaxed) <= Most) return;  // the consumer made room meanwhile
    std::this_thread::yield();
  }
}

void cMessagesBox_TS_CV::SetSignal(int Descriptor) { SignalDescriptor.store(Descriptor, std::memory_order_seq_cst); }

void cMessagesBox_TS_CV::Wake() {
  // The message is stored; a consumer that counted itself as waiting before
  // it looked is seen here, one that counts itself later sees the message.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Waiters.load(std::memory_order_relaxed) != 0) {
    cBoxLock Lock(&Mutex);
    CondVar.broadcast();
  }
  // The exchange comes after the insertion: a consumer that armed before it
  // either took the message already or is told now.
  const int Descriptor = SignalDescriptor.load(std::memory_order_seq_cst);
  if (Descriptor < 0 || !SignalArmed.load(std::memory_order_seq_cst) ||
      !SignalArmed.exchange(false, std::memory_order_seq_cst))
    return;
  const uint64_t One = 1;
  ssize_t Ignored = ::write(Descriptor, &One, sizeof One);
  (void)Ignored;
}

void cMessagesBox_TS_CV::Insert(tMessageData MessageData) {
  const bool Limiting = Limited.load(std::memory_order_relaxed);
  if (Limiting) MakeRoom();
  Store(&MessageData, false, Limiting);
  Wake();
}

void cMessagesBox_TS_CV::InsertCopy(const tMessageData& MessageData) {
  const bool Limiting = Limited.load(std::memory_order_relaxed);
  if (Limiting) MakeRoom();
  Store(const_cast<tMessageData*>(&MessageData), true, Limiting);
  Wake();
}

void cMessagesBox_TS_CV::WaitForMessage() {
  if (GetWaiting() != 0) return;
  // Messages in quick succession are looked for a little before sleeping.
  Spinner.SpinThenSleep([this] { return GetWaiting() != 0; },
                        [this] {
                          cBoxLock Lock(&Mutex);
                          cCountedWaiter Waiting(Waiters);
                          while (GetWaiting() == 0) CondVar.wait(&Mutex);
                        });
}

bool cMessagesBox_TS_CV::WaitForMessage(unsigned int TimeoutMs) {
  if (GetWaiting() != 0) return true;
  if (TimeoutMs == 0) return false;
  timespec Deadline;
  if (clock_gettime(CLOCK_MONOTONIC, &Deadline) != 0) Threads::FatalPlatformError("clock_gettime", errno);
  Deadline.tv_sec += static_cast<time_t>(TimeoutMs / 1000);
  Deadline.tv_nsec += static_cast<long>(TimeoutMs % 1000) * 1000000L;
  if (Deadline.tv_nsec >= 1000000000L) {
    Deadline.tv_nsec -= 1000000000L;
    ++Deadline.tv_sec;
  }
  cBoxLock Lock(&Mutex);
  cCountedWaiter Waiting(Waiters);
  while (GetWaiting() == 0) {
    int Result = CondVar.timedwait(&Mutex, &Deadline);
    if (Result == ETIMEDOUT) return GetWaiting() != 0;
    if (Result != 0) Threads::FatalPlatformError("pthread_cond_timedwait", Result);
  }
  return true;
}

}  // namespace Messages
}  // namespace Dravon
