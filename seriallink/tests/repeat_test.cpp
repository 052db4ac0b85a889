// Repeat threads, the manager's decisions and the facade, with intervals of
// tens of milliseconds and a consumer that drains the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <mutex>
#include <vector>

#include "seriallink/seriallink.h"
#include "threads/tests/function-thread.h"

using namespace Robot::SerialCommunication;
using TestSupport::cFunctionThread;
using Clock = std::chrono::steady_clock;

namespace {

// Every interval, sleep and measured time of these tests is stretched under
// ThreadSanitizer, which slows everything down.
#if defined(__SANITIZE_THREAD__)
const int Scale = 4;
#else
const int Scale = 1;
#endif

void SleepMs(int Ms) {
  Threads::cCondWait Wait;
  Wait.SleepInMiliSeconds(Ms * Scale);
}

double ElapsedMs(Clock::time_point Start) { return TestSupport::MillisecondsSince(Start) / Scale; }

cMessage Make(const std::string& Class, const std::string& Data, unsigned int IntervalMs) {
  cMessage Message;
  Message.SetClass(Class);
  Message.SetData(Data);
  Message.SetRepeatInterval(FromMiliSeconds(IntervalMs * Scale));
  return Message;
}

// Drains a queue on a thread of its own and records "Class:Data" and when.
class cRecorder {
 public:
  explicit cRecorder(cMessagesQueue* aQueue)
      : Queue(aQueue), Start(Clock::now()), Thread([this] {
          for (;;) {
            Queue->WaitForMessage();
            cMessage Message;
            while (Queue->GetFirst(&Message) == GetFirst_OK) {
              std::lock_guard<std::mutex> Lock(Mutex);
              Seen.push_back({Message.GetClass() + ":" + Message.GetData(), ElapsedMs(Start)});
            }
          }
          return 0;
        }) {
    Thread.Start();
  }
  ~cRecorder() {
    Thread.Cancel();
    Thread.Join();
  }
  int Count(const std::string& What, double FromMs = 0) {
    std::lock_guard<std::mutex> Lock(Mutex);
    int Count = 0;
    for (const auto& Entry : Seen)
      if (Entry.first == What && Entry.second >= FromMs) ++Count;
    return Count;
  }
  double Now() { return ElapsedMs(Start); }
  std::vector<std::pair<std::string, double>> All() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Seen;
  }

 private:
  cMessagesQueue* Queue;
  Clock::time_point Start;
  std::mutex Mutex;
  std::vector<std::pair<std::string, double>> Seen;
  cFunctionThread Thread;
};

}  // namespace

TEST(RepeatThreadTest, QueuesACopyEveryIntervalUntilCancelled) {
  cMessagesQueue Queue;
  cMessage Message = Make("RepeatingMessageClass", "RepeatingMessageData", 20);
  Message.SetTimestamp(timeval{3, 4});
  Message.SetReplyRequired(true);
  cRepeatMessageThread Thread(&Queue, Message);
  auto Start = Clock::now();
  ASSERT_EQ(Thread.Start(), Threads::Start_OK);
  Queue.WaitForMessage();
  EXPECT_GE(ElapsedMs(Start), 19);  // the first copy after one interval
  SleepMs(150);
  Thread.Cancel();
  Thread.Join();
  unsigned int Copies = Queue.GetSize();
  EXPECT_GE(Copies, 3u);
  EXPECT_LE(Copies, 9u);
  cMessage Copy;
  while (Queue.GetFirst(&Copy) == GetFirst_OK) {
    EXPECT_EQ(Copy.GetClass(), "RepeatingMessageClass");
    EXPECT_EQ(Copy.GetData(), "RepeatingMessageData");
    EXPECT_EQ(Copy.GetTimestamp().tv_sec, 3);
    EXPECT_EQ(Copy.GetTimestamp().tv_usec, 4);
    EXPECT_EQ(IntervalInMiliSeconds(Copy.GetRepeatInterval()), 20 * Scale);
    EXPECT_TRUE(Copy.GetReplyRequired());
  }
  SleepMs(50);
  EXPECT_TRUE(Queue.IsEmpty());
}

TEST(RepeatManagerTest, DecisionTable) {
  cMessagesQueue Queue;
  cRecorder Recorder(&Queue);
  {
    cRepeatMessageThreadsManager Manager(&Queue);
    Manager.ProcessNewMessage(Make("SAMPLE", "Prvni", 30));
    SleepMs(10);
    EXPECT_EQ(Recorder.Count("SAMPLE:Prvni"), 0);  // nothing at once
    SleepMs(100);
    EXPECT_GE(Recorder.Count("SAMPLE:Prvni"), 2);

    // Replaced twice in a row: only the last one repeats, the middle sends nothing.
    Manager.ProcessNewMessage(Make("SAMPLE", "Druhy", 30));
    Manager.ProcessNewMessage(Make("SAMPLE", "Treti", 30));
    double Replaced = Recorder.Now();
    Manager.ProcessNewMessage(Make("SAMPLE2", "Other", 30));
    Manager.ProcessNewMessage(Make("ONCE", "x", 0));  // no thread for no interval
    Manager.ProcessNewMessage([] {
      cMessage Short = Make("SHORT", "x", 0);
      Short.SetRepeatInterval(timeval{0, 999});
      return Short;
    }());
    SleepMs(120);
    EXPECT_EQ(Recorder.Count("SAMPLE:Druhy"), 0);
    EXPECT_EQ(Recorder.Count("SAMPLE:Prvni", Replaced + 5), 0);
    EXPECT_GE(Recorder.Count("SAMPLE:Treti"), 2);
    EXPECT_GE(Recorder.Count("SAMPLE2:Other"), 2);
    EXPECT_EQ(Recorder.Count("ONCE:x"), 0);
    EXPECT_EQ(Recorder.Count("SHORT:x"), 0);

    // An interval of 0 stops the class; the other keeps going.
    Manager.ProcessNewMessage(Make("SAMPLE", "Stop", 0));
    double Stopped = Recorder.Now();
    SleepMs(100);
    EXPECT_EQ(Recorder.Count("SAMPLE:Treti", Stopped + 5), 0);
    EXPECT_GE(Recorder.Count("SAMPLE2:Other", Stopped + 5), 2);
  }
  // Destroyed: nothing arrives any more.
  double Destroyed = Recorder.Now();
  SleepMs(80);
  EXPECT_EQ(Recorder.Count("SAMPLE2:Other", Destroyed + 1), 0);
}

// A thread that cannot start (no address space left for its stack) is
// reported, and leaves no entry behind: the class starts once room is back.
// Run in a fresh child process (a forked one would reuse the stacks of
// earlier tests' threads), whose address space is capped.
TEST(RepeatManagerTest, AThreadThatCannotStartIsReportedAndLeavesNoEntry) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any cap allows";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto StartUnderACap = [] {
    cMessagesQueue Queue;
    cRepeatMessageThreadsManager Manager(&Queue);
    unsigned long Pages = 0;
    std::ifstream("/proc/self/statm") >> Pages;
    rlimit Before{};
    getrlimit(RLIMIT_AS, &Before);
    rlimit Capped = Before;
    Capped.rlim_cur = Pages * sysconf(_SC_PAGESIZE) + (2u << 20);  // room for the heap, not for a stack
    setrlimit(RLIMIT_AS, &Capped);
    int First = Manager.ProcessNewMessage(Make("SAMPLE", "x", 30));
    setrlimit(RLIMIT_AS, &Before);
    int Second = Manager.ProcessNewMessage(Make("SAMPLE", "y", 30));
    _exit(First * 10 + Second);
  };
  EXPECT_EXIT(StartUnderACap(), ::testing::ExitedWithCode(ProcessNewMessage_ErrorThreadNotStarted * 10 + ProcessNewMessage_OK), "");
}

TEST(SerialCommunicationTest, OutgoingSequence) {
  cMessagesQueue Queue;
  cRecorder Recorder(&Queue);
  {
    cSerialCommunication Link(&Queue);
    EXPECT_EQ(Link.SetOutgoing(Make("DIR", "100", 30)), SetOutgoing_OK);
    SleepMs(10);
    EXPECT_EQ(Recorder.Count("DIR:100"), 1);  // queued at once
    SleepMs(100);
    EXPECT_GE(Recorder.Count("DIR:100"), 3);

    Link.SetOutgoing(Make("DIR", "200", 30));
    double Replaced = Recorder.Now();
    Link.SetOutgoing(Make("INF", "", 0));
    SleepMs(10);
    EXPECT_EQ(Recorder.Count("DIR:200"), 1);
    SleepMs(100);
    EXPECT_LE(Recorder.Count("DIR:100", Replaced), 1);  // at most one late copy
    EXPECT_GE(Recorder.Count("DIR:200"), 3);
    EXPECT_EQ(Recorder.Count("INF:"), 1);

    // The new message's first copy comes before any copy of its repetition.
    auto All = Recorder.All();
    size_t FirstNew = All.size();
    for (size_t Index = 0; Index < All.size(); ++Index)
      if (All[Index].first == "DIR:200") {
        FirstNew = Index;
        break;
      }
    ASSERT_LT(FirstNew, All.size());
    EXPECT_LT(All[FirstNew].second - Replaced, 15);
  }
  double Destroyed = Recorder.Now();
  SleepMs(80);
  EXPECT_EQ(Recorder.Count("DIR:200", Destroyed + 1), 0);
  // The queue and its consumer stay usable.
  Queue.AddLast(Make("AFT", "er", 0));
  SleepMs(20);
  EXPECT_EQ(Recorder.Count("AFT:er"), 1);
}

// A board that stops reading for a moment: the copies that find the queue
// full are skipped and counted, and the repetition goes on once it drains.
TEST(RepeatManagerTest, AFullQueueSkipsCopiesAndTheRepetitionGoesOn) {
  cMessagesQueue Queue;
  Queue.SetCapacity(1);
  cRepeatMessageThreadsManager Manager(&Queue);
  ASSERT_EQ(Manager.ProcessNewMessage(Make("DIR", "1", 5)), ProcessNewMessage_OK);
  SleepMs(100);
  EXPECT_EQ(Queue.GetSize(), 1u);
  const unsigned long SkippedWhileFull = Manager.GetSkippedCount();
  EXPECT_GE(SkippedWhileFull, 3u);
  for (int Round = 0; Round < 3; ++Round) {
    cMessage Copy;
    ASSERT_EQ(Queue.GetFirst(&Copy), GetFirst_OK);
    EXPECT_EQ(Copy.GetClass() + ":" + Copy.GetData(), "DIR:1");
    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while (Queue.IsEmpty() && Clock::now() < Deadline) SleepMs(1);
    EXPECT_EQ(Queue.GetSize(), 1u) << "round " << Round;
  }
  // Every drop of this queue was a skipped copy, and each was counted once.
  Manager.ProcessNewMessage(Make("DIR", "stop", 0));
  EXPECT_GE(Manager.GetSkippedCount(), SkippedWhileFull);
  EXPECT_EQ(Manager.GetSkippedCount(), Queue.GetDroppedCount());
}

// The repetition setting of a message is applied whether or not the message
// itself fits into the queue: a repetition starts, and a stop is never lost.
TEST(SerialCommunicationTest, ARepetitionSettingIsAppliedWhileTheQueueIsFull) {
  cMessagesQueue Queue;
  Queue.SetCapacity(1);
  cSerialCommunication Link(&Queue);
  auto Drain = [&Queue] {
    std::vector<std::string> Seen;
    cMessage Message;
    while (Queue.GetFirst(&Message) == GetFirst_OK) Seen.push_back(Message.GetClass() + ":" + Message.GetData());
    return Seen;
  };
  ASSERT_EQ(Link.SetOutgoing(Make("BLK", "", 0)), SetOutgoing_OK);
  EXPECT_EQ(Link.SetOutgoing(Make("DIR", "go", 20)), SetOutgoing_ErrorQueueFull);
  EXPECT_EQ(Drain(), std::vector<std::string>{"BLK:"});
  // Copies of the repetition alone (one fits at a time; a copy may land
  // while the queue is being drained).
  auto OnlyCopies = [](const std::vector<std::string>& Seen) {
    return !Seen.empty() && std::all_of(Seen.begin(), Seen.end(), [](const std::string& Each) { return Each == "DIR:go"; });
  };
  SleepMs(60);
  EXPECT_TRUE(OnlyCopies(Drain()));  // repeating
  // The queue full again, then the stop.
  auto Deadline = Clock::now() + std::chrono::seconds(5);
  while (Queue.IsEmpty() && Clock::now() < Deadline) SleepMs(1);
  EXPECT_EQ(Link.SetOutgoing(Make("DIR", "stop", 0)), SetOutgoing_ErrorQueueFull);
  EXPECT_TRUE(OnlyCopies(Drain()));
  SleepMs(80);
  EXPECT_TRUE(Drain().empty());
  EXPECT_GE(Link.GetRepeatsSkipped(), 1u);
}
