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
  if (MessagesQueue.empty()) return GetFirst_ErrorQueueIsEmpty;
  *Message = std::move(MessagesQueue.front());
  MessagesQueue.pop();
  return GetFirst_OK;
}

tClearResult cMessagesQueue::Clear() {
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

void cMessagesQueue::WaitForMessage() {
  while (IsEmpty()) ConditionalWait.WaitForSetFlag(0);
}

// ---- cMessagesStorage ----

void cMessagesStorage::SetClassLimit(size_t Limit) {
  ClassLimit = Limit < 1 ? 1 : Limit;
  while (MessagesStorage.size() > ClassLimit) {
    tMessageClass Stalest = UpdateOrder.front();
    MessagesStorage.erase(Stalest);
    Forget(Stalest);
    ++Evicted;
  }
}

void cMessagesStorage::Forget(const tMessageClass& Class) {
  auto Position = UpdatedAt.find(Class);
  if (Position == UpdatedAt.end()) return;
  UpdateOrder.erase(Position->second);
  UpdatedAt.erase(Position);
}

void cMessagesStorage::Touch(const tMessageClass& Class, bool IsNew) {
  if (IsNew && MessagesStorage.size() >= ClassLimit && !UpdateOrder.empty()) {
    tMessageClass Stalest = UpdateOrder.front();
    MessagesStorage.erase(Stalest);
    Forget(Stalest);
    ++Evicted;
  }
  auto Position = UpdatedAt.find(Class);
  if (Position != UpdatedAt.end()) {
    UpdateOrder.splice(UpdateOrder.end(), UpdateOrder, Position->second);
  } else {
    UpdateOrder.push_back(Class);
    UpdatedAt.emplace(Class, std::prev(UpdateOrder.end()));
  }
}

tAddMessageResult cMessagesStorage::AddMessage(cMessage Message) {
  tMessageClass Class = Message.GetClass();
  auto Entry = MessagesStorage.find(Class);
  Touch(Class, Entry == MessagesStorage.end());
  if (Entry != MessagesStorage.end())
    Entry->second = std::move(Message);  // replaces the stored one
  else
    MessagesStorage.emplace(std::move(Class), std::move(Message));
  return AddMessage_OK;
}

void cMessagesStorage::Store(const cMessage& Message) {
  auto Entry = MessagesStorage.find(Message.Class);
  Touch(Message.Class, Entry == MessagesStorage.end());
  if (Entry != MessagesStorage.end())
    Entry->second = Message;
  else
    MessagesStorage.emplace(Message.Class, Message);
}

tRemoveMessageResult cMessagesStorage::RemoveMessage(tMessageClass MessageClass) {
  auto Entry = MessagesStorage.find(MessageClass);
  if (Entry == MessagesStorage.end()) return RemoveMessage_ErrorMessageNotFound;
  MessagesStorage.erase(Entry);
  Forget(MessageClass);
  return RemoveMessage_OK;
}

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
