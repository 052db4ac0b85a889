#include <sys/prctl.h>
#include <time.h>

#include <algorithm>

#include "seriallink/seriallink.h"

namespace Robot {
namespace SerialCommunication {

int IntervalInMiliSeconds(tMessageRepeatInterval Interval) {
  return static_cast<int32_t>(static_cast<int32_t>(Interval.tv_sec) * 1000 +
                              static_cast<int32_t>(Interval.tv_usec) / 1000);
}

// ---- cRepeatMessageThread ----

cRepeatMessageThread::cRepeatMessageThread(cMessagesQueue* aMessagesQueue, cMessage aMessage,
                                           std::atomic<unsigned long>* aSkippedCount)
    : Threads::cThread(), MessagesQueue(aMessagesQueue), Message(std::move(aMessage)), SkippedCount(aSkippedCount) {}

namespace {

const long long NanosecondsPerSecond = 1000000000LL;

long long Nanoseconds(const timespec& Time) {
  return static_cast<long long>(Time.tv_sec) * NanosecondsPerSecond + Time.tv_nsec;
}

timespec FromNanoseconds(long long Value) {
  timespec Time;
  Time.tv_sec = static_cast<time_t>(Value / NanosecondsPerSecond);
  Time.tv_nsec = static_cast<long>(Value % NanosecondsPerSecond);
  return Time;
}

}  // namespace

// The interval is at least 3 ms, as a sleep of the flag wait is. A full
// queue costs this period's copy only: the repetition is the owner's setting
// and ends when the owner replaces or stops it, never by itself.
int cRepeatMessageThread::Main() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const long long Period =
      std::max<long long>(3000000LL, static_cast<long long>(IntervalInMiliSeconds(Message.GetRepeatInterval())) * 1000000LL);
  Threads::cCondWait CW;
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  long long Next = Nanoseconds(Now) + Period;
  for (;;) {
    CW.SleepUntil(FromNanoseconds(Next));  // the only cancellation point of a pass
    if (MessagesQueue->AddLast(Message) != AddLast_OK && SkippedCount != nullptr)
      SkippedCount->fetch_add(1, std::memory_order_relaxed);
    clock_gettime(CLOCK_MONOTONIC, &Now);
    Next += Period;
    if (Next <= Nanoseconds(Now)) Next += (Nanoseconds(Now) - Next) / Period * Period + Period;
  }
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
  auto Inserted = Threads.emplace(Class, cRepeatMessageThread(MessagesQueue, std::move(Message), &Skipped));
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
