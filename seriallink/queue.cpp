/*
 * Holds messages in two ways: a first-in, first-out queue that hands them between threads, and a
 * store that keeps the latest message of each class. The queue guards its state with a mutex and
 * signals consumers through a flag. The store takes no lock, so its callers must serialise access.
 * Its map, its update-order list and the index into that list must name the same classes, and a
 * generation counter outdates the cached lookups whenever a class is dropped.
 */
#include "seriallink/seriallink.h"

#include <iterator>

namespace Robot {
namespace SerialCommunication {

// ---- cMessagesQueue ----

cMessagesQueue::cMessagesQueue() {}
cMessagesQueue::~cMessagesQueue() {}

tAddLastResult cMessagesQueue::AddLast(cMessage Message) {
  {
    Threads::cMutexLock Lock(&Mutex);
    // A capacity of 0 means no limit. With capacity 2, a third message is refused and counted, and
    // no consumer is signalled.
    if (Capacity != 0 && MessagesQueue.size() >= Capacity) {
      ++Dropped;
      return AddLast_ErrorQueueFull;
    }
    MessagesQueue.push(std::move(Message));
  }
  // Outside the queue lock; the flag stays set for a consumer that has not
  // begun to wait yet.
  ConditionalWait.SetFlag();
  return AddLast_OK;
}

// Lowering the capacity discards nothing; new messages are refused until the queue has drained
// below it.
void cMessagesQueue::SetCapacity(unsigned int aCapacity) {
  Threads::cMutexLock Lock(&Mutex);
  Capacity = aCapacity;
}

unsigned long cMessagesQueue::GetDroppedCount() {
  Threads::cMutexLock Lock(&Mutex);
  return Dropped;
}

tGetFirstResult cMessagesQueue::GetFirst(cMessage* Message) {
  Threads::cMutexLock Lock(&Mutex);
  // Returns at once without touching *Message. This can happen even after WaitForMessage if
  // another consumer was faster.
  if (MessagesQueue.empty()) return GetFirst_ErrorQueueIsEmpty;
  *Message = std::move(MessagesQueue.front());
  MessagesQueue.pop();
  return GetFirst_OK;
}

tClearResult cMessagesQueue::Clear() {
  // The lock is retaken for each message, so other threads can get in between. Messages they add
  // before the queue is seen empty are removed as well.
  for (;;) {
    Threads::cMutexLock Lock(&Mutex);
    if (MessagesQueue.empty()) break;
    MessagesQueue.pop();
  }
  return Clear_OK;
}

unsigned int cMessagesQueue::GetSize() {
  Threads::cMutexLock Lock(&Mutex);
  return static_cast<unsigned int>(MessagesQueue.size());
}

bool cMessagesQueue::IsEmpty() {
  Threads::cMutexLock Lock(&Mutex);
  return MessagesQueue.empty();
}

// Rechecks the queue after each wake-up, since the flag may stem from a message that was already
// taken.
void cMessagesQueue::WaitForMessage() {
  while (IsEmpty()) ConditionalWait.WaitForSetFlag(0);
}

// ---- cMessagesStorage ----

cMessagesStorage::cMessagesStorage(const cMessagesStorage& Other)
    : MessagesStorage(Other.MessagesStorage),
      UpdateOrder(Other.UpdateOrder),
      ClassLimit(Other.ClassLimit),
      Evicted(Other.Evicted) {
  RebuildIndex();
}

cMessagesStorage& cMessagesStorage::operator=(const cMessagesStorage& Other) {
  if (this == &Other) return *this;
  MessagesStorage = Other.MessagesStorage;
  UpdateOrder = Other.UpdateOrder;
  ClassLimit = Other.ClassLimit;
  Evicted = Other.Evicted;
  RebuildIndex();
  return *this;
}

// The index into this object's own list (a copied one would point into the
// other's), and no remembered place.
void cMessagesStorage::RebuildIndex() {
  UpdatedAt.clear();
  for (tOrder Position = UpdateOrder.begin(); Position != UpdateOrder.end(); ++Position)
    UpdatedAt.emplace(*Position, Position);
  // Outdates every slot in Recent at once, as their iterators may refer to the replaced contents.
  ++Generation;
}

void cMessagesStorage::SetClassLimit(size_t Limit) {
  // At least one class is always allowed, so a limit of 0 acts as 1.
  ClassLimit = Limit < 1 ? 1 : Limit;
  while (MessagesStorage.size() > ClassLimit) {
    Erase(UpdateOrder.front());
    ++Evicted;
  }
}

void cMessagesStorage::Erase(const tMessageClass& Class) {
  tMessageClass Copy = Class;  // Class may be the list's own element
  MessagesStorage.erase(Copy);
  Forget(Copy);
}

void cMessagesStorage::Forget(const tMessageClass& Class) {
  ++Generation;
  auto Position = UpdatedAt.find(Class);
  if (Position == UpdatedAt.end()) return;
  // The list node goes first, because its iterator is stored in the index entry erased next.
  UpdateOrder.erase(Position->second);
  UpdatedAt.erase(Position);
}

// Must run before a new class is inserted, so that eviction makes room for it. With limit 3 and A,
// B, C updated in that order, adding D drops A, while updating A only moves it behind C.
void cMessagesStorage::Touch(const tMessageClass& Class, bool IsNew) {
  if (IsNew && MessagesStorage.size() >= ClassLimit && !UpdateOrder.empty()) {
    Erase(UpdateOrder.front());
    ++Evicted;
  }
  auto Position = UpdatedAt.find(Class);
  if (Position != UpdatedAt.end()) {
    // Splicing moves the node without invalidating the iterator kept in the index.
    UpdateOrder.splice(UpdateOrder.end(), UpdateOrder, Position->second);
  } else {
    UpdateOrder.push_back(Class);
    UpdatedAt.emplace(Class, std::prev(UpdateOrder.end()));
  }
}

tAddMessageResult cMessagesStorage::AddMessage(cMessage Message) {
  tMessageClass Class = Message.GetClass();
  auto Entry = MessagesStorage.find(Class);
  // Entry stays usable afterwards, since Touch evicts only when the class is new and Entry is the
  // end.
  Touch(Class, Entry == MessagesStorage.end());
  if (Entry != MessagesStorage.end())
    Entry->second = std::move(Message);  // replaces the stored one
  else
    MessagesStorage.emplace(std::move(Class), std::move(Message));
  return AddMessage_OK;
}

// Class needs three readable characters and no terminator. The returned pointer must not be used
// once its class has been dropped.
cMessage* cMessagesStorage::EntryForFrame(const char* Class) {
  const uint32_t Key = static_cast<uint32_t>(static_cast<unsigned char>(Class[0])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(Class[1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(Class[2])) << 16;
  // The product wraps at 32 bits and its top six bits pick the slot: class "000" has key 0x303030,
  // which gives slot 56.
  tRecentClass& Slot = Recent[(Key * 2654435761u) >> 26];  // 64 slots
  // Classes may share a slot, so the full key is compared too. The generation check keeps
  // iterators to dropped classes from being followed.
  if (Slot.Generation == Generation && Slot.Key == Key) {
    // A hit must still mark the class as the latest, or it could be evicted as stale.
    UpdateOrder.splice(UpdateOrder.end(), UpdateOrder, Slot.Order);
    return &Slot.Entry->second;
  }
  tMessageClass Name(Class, MESSAGE_CLASS_LENGTH);
  tEntry Entry = MessagesStorage.find(Name);
  bool IsNew = Entry == MessagesStorage.end();
  Touch(Name, IsNew);  // may drop the stalest class, and with it every slot
  if (IsNew) Entry = MessagesStorage.emplace(Name, cMessage()).first;
  Slot.Key = Key;
  // Read after Touch, which may have advanced the generation by evicting.
  Slot.Generation = Generation;
  Slot.Entry = Entry;
  Slot.Order = std::prev(UpdateOrder.end());
  return &Entry->second;
}

tRemoveMessageResult cMessagesStorage::RemoveMessage(tMessageClass MessageClass) {
  auto Entry = MessagesStorage.find(MessageClass);
  if (Entry == MessagesStorage.end()) return RemoveMessage_ErrorMessageNotFound;
  MessagesStorage.erase(Entry);
  Forget(MessageClass);  // (MessageClass is the caller's copy)
  return RemoveMessage_OK;
}

// Copies the message and leaves it stored. Reading does not count as an update, so it does not
// delay eviction.
tGetMessageResult cMessagesStorage::GetMessage(tMessageClass MessageClass, cMessage* Message) {
  auto Entry = MessagesStorage.find(MessageClass);
  if (Entry == MessagesStorage.end()) return GetMessage_ErrorMessageClassNotFound;
  *Message = Entry->second;
  return GetMessage_OK;
}

bool cMessagesStorage::ExistsMessage(tMessageClass MessageClass) {
  return MessagesStorage.find(MessageClass) != MessagesStorage.end();
}

}  // namespace SerialCommunication
}  // namespace Robot
