#include <sys/prctl.h>

#include "seriallink/seriallink.h"

namespace Robot {
namespace SerialCommunication {

int IntervalInMiliSeconds(tMessageRepeatInterval Interval) {
  return static_cast<int32_t>(static_cast<int32_t>(Interval.tv_sec) * 1000 +
                              static_cast<int32_t>(Interval.tv_usec) / 1000);
}

// ---- cRepeatMessageThread ----

cRepeatMessageThread::cRepeatMessageThread(cMessagesQueue* aMessagesQueue, cMessage aMessage)
    : Threads::cThread(), MessagesQueue(aMessagesQueue), Message(std::move(aMessage)) {}

int cRepeatMessageThread::Main() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  tAddLastResult AddLastResult;
  do {
    int Interval = IntervalInMiliSeconds(Message.GetRepeatInterval());
    Threads::cCondWait CW;
    CW.SleepInMiliSeconds(Interval);  // the only cancellation point of a pass
    AddLastResult = MessagesQueue->AddLast(Message);
  } while (AddLastResult == AddLast_OK);
  return 1;
}

// ---- cRepeatMessageThreadsManager ----

cRepeatMessageThreadsManager::cRepeatMessageThreadsManager(cMessagesQueue* aMessagesQueue)
    : MessagesQueue(aMessagesQueue) {}

cRepeatMessageThreadsManager::~cRepeatMessageThreadsManager() {
  while (!Threads.empty()) DestroyThread(Threads.begin()->first);
}

tProcessNewMessageResult cRepeatMessageThreadsManager::ProcessNewMessage(cMessage Message) {
  tMessageClass Class = Message.GetClass();
  if (IsThreadCreated(Class)) DestroyThread(Class);
  if (IntervalInMiliSeconds(Message.GetRepeatInterval()) > 0 && CreateThread(std::move(Message)) != CreateThread_OK)
    return ProcessNewMessage_ErrorThreadNotStarted;
  return ProcessNewMessage_OK;
}

bool cRepeatMessageThreadsManager::IsThreadCreated(tMessageClass MessageClass) {
  return Threads.find(MessageClass) != Threads.end();
}

tCreateThreadResult cRepeatMessageThreadsManager::CreateThread(cMessage Message) {
  tMessageClass Class = Message.GetClass();
  auto Inserted = Threads.emplace(Class, cRepeatMessageThread(MessagesQueue, std::move(Message)));
  // Started on the object in the map, whose address stays for its life.
  if (Inserted.second && Inserted.first->second.Start() != Threads::Start_OK) {
    Threads.erase(Inserted.first);
    return CreateThread_ErrorStart;
  }
  return CreateThread_OK;
}

tDestroyThreadResult cRepeatMessageThreadsManager::DestroyThread(tMessageClass MessageClass) {
  auto Entry = Threads.find(MessageClass);
  if (Entry == Threads.end()) return DestroyThread_OK;
  Entry->second.Cancel();
  Entry->second.Join();
  Threads.erase(Entry);
  return DestroyThread_OK;
}

}  // namespace SerialCommunication
}  // namespace Robot
