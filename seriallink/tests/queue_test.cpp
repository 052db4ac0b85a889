/*
 * Tests the queue of messages and the store that keeps the latest message of each class. The queue
 * tests cover order, blocking in WaitForMessage, races between threads, cancellation and a
 * capacity. The store tests cover replacing, the class limit with its eviction order, and copies.
 * Threaded tests share locals by reference with their cFunctionThread objects, so they join the
 * threads before reading plain results. Two tests also put a cSerialCommunication on top of a
 * queue, to see the limits hold through it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "seriallink/seriallink.h"
#include "threads/tests/function-thread.h"

using namespace Robot::SerialCommunication;
using TestSupport::cFunctionThread;

namespace {

cMessage Make(const std::string& Class, const std::string& Data) {
  cMessage Message;
  Message.SetClass(Class);
  Message.SetData(Data);
  return Message;
}

void SleepMs(int Ms) {
  Threads::cCondWait Wait;
  Wait.SleepInMiliSeconds(Ms);
}

}  // namespace

namespace Robot {
namespace SerialCommunication {
// The receive path's way into the store.
class cMessagesStorageTestPeer {
 public:
  // EntryForFrame hands out the entry for the class and the caller fills it in. It gets a bare
  // pointer without a length, so Class must have its three characters. Fill the entry before the
  // next call on Storage: under a limit, storing another class may drop it.
  static void StoreFrame(cMessagesStorage& Storage, const std::string& Class, const std::string& Data) {
    cMessage* Entry = Storage.EntryForFrame(Class.data());
    Entry->SetClass(Class);
    Entry->SetData(Data);
  }
};
}  // namespace SerialCommunication
}  // namespace Robot
using Robot::SerialCommunication::cMessagesStorageTestPeer;

TEST(MessagesQueueTest, EmptyQueue) {
  cMessagesQueue Queue;
  EXPECT_TRUE(Queue.IsEmpty());
  EXPECT_EQ(Queue.GetSize(), 0u);
  EXPECT_EQ(Queue.Clear(), Clear_OK);
  // The destination is filled beforehand to show that a failed GetFirst leaves it alone.
  cMessage Message = Make("UNT", "untouched");
  EXPECT_EQ(Queue.GetFirst(&Message), GetFirst_ErrorQueueIsEmpty);
  EXPECT_EQ(Message.GetData(), "untouched");
}

TEST(MessagesQueueTest, FirstInFirstOutWithAllFields) {
  cMessagesQueue Queue;
  // Sets the other fields to values that differ from the defaults, so a queue that carried only
  // class and data would fail here.
  cMessage First = Make("1ST", "first");
  First.SetTimestamp(timeval{7, 8});
  First.SetRepeatInterval(timeval{1, 2});
  First.SetReplyRequired(true);
  First.SetType(Type_DebugMessage);
  EXPECT_EQ(Queue.AddLast(First), AddLast_OK);
  EXPECT_FALSE(Queue.IsEmpty());
  EXPECT_EQ(Queue.GetSize(), 1u);
  Queue.WaitForMessage();  // returns at once
  Queue.AddLast(Make("2ND", "second"));
  Queue.AddLast(Make("3RD", "third"));
  Queue.AddLast(Make("4TH", "fourth"));
  cMessage Out;
  ASSERT_EQ(Queue.GetFirst(&Out), GetFirst_OK);
  EXPECT_EQ(Out.GetClass(), "1ST");
  EXPECT_EQ(Out.GetData(), "first");
  EXPECT_EQ(Out.GetType(), Type_DebugMessage);
  EXPECT_EQ(Out.GetTimestamp().tv_sec, 7);
  EXPECT_EQ(Out.GetRepeatInterval().tv_usec, 2);
  EXPECT_TRUE(Out.GetReplyRequired());
  EXPECT_EQ(Queue.GetSize(), 3u);
  ASSERT_EQ(Queue.GetFirst(&Out), GetFirst_OK);
  EXPECT_EQ(Out.GetClass(), "2ND");
  EXPECT_EQ(Queue.Clear(), Clear_OK);
  EXPECT_EQ(Queue.GetSize(), 0u);
}

TEST(MessagesQueueTest, BlockedConsumerWakesOnAddLast) {
  cMessagesQueue Queue;
  // Atomic because this thread reads it while the consumer still runs. Got is a plain object and
  // is read only after Join.
  std::atomic<bool> Woken{false};
  cMessage Got;
  cFunctionThread Consumer([&] {
    Queue.WaitForMessage();
    Woken = true;
    return Queue.GetFirst(&Got) == GetFirst_OK ? 1 : 0;
  });
  Consumer.Start();
  // Gives the consumer time to block. If it starts late, the check below still passes, so a slow
  // machine causes no false failure.
  SleepMs(40);
  EXPECT_FALSE(Woken);
  Queue.AddLast(Make("THR", "MessageFromThread"));
  Consumer.Join();
  EXPECT_EQ(Consumer.GetReturnValue(), 1);
  EXPECT_EQ(Got.GetClass(), "THR");
  EXPECT_EQ(Got.GetData(), "MessageFromThread");
}

// A producer adding while the consumer is between its check and its wait must
// still end the wait: many rounds, each with a fresh race.
TEST(MessagesQueueTest, NoLostWakeUp) {
  const int Rounds = 3000;
  cMessagesQueue Queue;
  std::atomic<int> Round{-1};
  // Returns 0 for success and the failing round plus one otherwise, so that a failure in round 0
  // also shows.
  cFunctionThread Consumer([&] {
    for (int Index = 0; Index < Rounds; ++Index) {
      // Announced right before the wait, to let the producer aim its AddLast at the moment the
      // consumer enters it. The consumer has taken the previous message by now, so each round
      // starts with an empty queue.
      Round = Index;
      Queue.WaitForMessage();
      cMessage Message;
      if (Queue.GetFirst(&Message) != GetFirst_OK) return Index + 1;
    }
    return 0;
  });
  Consumer.Start();
  for (int Index = 0; Index < Rounds; ++Index) {
    // Spins without sleeping: a pause would let the consumer settle in its wait, and the race
    // would hardly be hit.
    while (Round.load() != Index) {
    }
    Queue.AddLast(Make("RCE", std::to_string(Index)));
  }
  Consumer.Join();  // a lost wake-up hangs here and the test's time-out fails it
  EXPECT_EQ(Consumer.GetReturnValue(), 0);
}

TEST(MessagesQueueTest, ManyProducersAndConsumersLoseNothing) {
  const int Producers = 4, Consumers = 3, PerProducer = 2000;
  cMessagesQueue Queue;
  Threads::cMutex TakenMutex;
  std::vector<std::string> All;  // guarded by TakenMutex
  std::atomic<int> Taken{0};
  std::atomic<bool> Done{false};
  std::vector<std::unique_ptr<cFunctionThread>> Threads;
  for (int Index = 0; Index < Consumers; ++Index) {
    // Each consumer collects into its own vector and takes the mutex once at the end, so the lock
    // does not slow the contest for the queue.
    Threads.emplace_back(new cFunctionThread([&] {
      std::vector<std::string> Mine;
      while (!Done) {
        Queue.WaitForMessage();
        cMessage Message;
        // Drains the queue after each wake-up, as several messages may have arrived by then.
        // Finding nothing is normal too, when another consumer was faster.
        while (Queue.GetFirst(&Message) == GetFirst_OK) {
          if (Message.GetClass() != "PRD") continue;  // another consumer's wake-up
          Mine.push_back(Message.GetData());
          // The atomic increment gives each count to one consumer, so exactly one of them sees 4 *
          // 2000 = 8000 and ends the run.
          if (++Taken == Producers * PerProducer) Done = true;
        }
      }
      // The others may be blocked with nothing left to come. This message, of class "000", wakes
      // one of them; it sees Done, leaves its loop and adds another, and so the end passes along.
      // Without it the joins below could hang.
      Queue.AddLast(cMessage());  // wake the other consumers for the end
      // The local vector Threads does not hide the namespace here: a name before :: is looked up
      // among namespaces and types only.
      Threads::cMutexLock Lock(&TakenMutex);
      All.insert(All.end(), Mine.begin(), Mine.end());
      return 0;
    }));
    Threads.back()->Start();
  }
  std::vector<std::unique_ptr<cFunctionThread>> ProducerThreads;
  for (int Index = 0; Index < Producers; ++Index) {
    // Index is captured by value because the loop changes it while the thread runs; by reference,
    // producers would mix up their labels.
    ProducerThreads.emplace_back(new cFunctionThread([&, Index] {
      for (int Sequence = 0; Sequence < PerProducer; ++Sequence)
        Queue.AddLast(Make("PRD", std::to_string(Index) + ":" + std::to_string(Sequence)));
      return 0;
    }));
    ProducerThreads.back()->Start();
  }
  for (auto& Thread : ProducerThreads) Thread->Join();
  for (auto& Thread : Threads) Thread->Join();
  // Every message exactly once: no loss, no duplicate.
  std::multiset<std::string> Expected, Got(All.begin(), All.end());
  // Rebuilds the labels "0:0" to "3:1999". Multisets keep duplicates, which a set would merge.
  // Order is not compared, since the consumers' lists are joined in whatever order they finish.
  for (int Index = 0; Index < Producers; ++Index)
    for (int Sequence = 0; Sequence < PerProducer; ++Sequence)
      Expected.insert(std::to_string(Index) + ":" + std::to_string(Sequence));
  EXPECT_EQ(Got, Expected);
}

TEST(MessagesQueueTest, ConsumerCancelledInWaitLeavesTheQueueUsable) {
  cMessagesQueue Queue;
  std::atomic<bool> Entered{false};
  cFunctionThread Consumer([&] {
    // Set just before the wait, so it does not prove that the consumer is blocked; the 10 ms sleep
    // after it makes that likely.
    Entered = true;
    Queue.WaitForMessage();
    return 1;
  });
  Consumer.Start();
  while (!Entered) SleepMs(3);
  SleepMs(10);
  Consumer.Cancel();
  Consumer.Join();
  // Would hang if the cancelled wait had kept the queue's lock. The wait after it returns at once
  // and removes nothing, so the size stays 1.
  Queue.AddLast(Make("AFT", "after"));
  Queue.WaitForMessage();
  EXPECT_EQ(Queue.GetSize(), 1u);
}

TEST(MessagesStorageTest, AddRemoveGetAndReplace) {
  cMessagesStorage Storage;
  cMessage Destination = Make("UNT", "untouched");
  EXPECT_FALSE(Storage.ExistsMessage("ABC"));
  EXPECT_EQ(Storage.GetMessage("ABC", &Destination), GetMessage_ErrorMessageClassNotFound);
  EXPECT_EQ(Destination.GetData(), "untouched");
  EXPECT_EQ(Storage.RemoveMessage("ABC"), RemoveMessage_ErrorMessageNotFound);

  EXPECT_EQ(Storage.AddMessage(Make("ABC", "12345")), AddMessage_OK);
  EXPECT_TRUE(Storage.ExistsMessage("ABC"));
  EXPECT_EQ(Storage.RemoveMessage("ABC"), RemoveMessage_OK);
  EXPECT_FALSE(Storage.ExistsMessage("ABC"));
  Storage.AddMessage(Make("ABC", "12345"));
  ASSERT_EQ(Storage.GetMessage("ABC", &Destination), GetMessage_OK);
  EXPECT_EQ(Destination.GetClass(), "ABC");
  EXPECT_EQ(Destination.GetData(), "12345");
  EXPECT_EQ(Storage.RemoveMessage("ABC"), RemoveMessage_OK);

  Storage.AddMessage(Make("ABC", "12345"));
  Storage.AddMessage(Make("CBA", "654321"));
  ASSERT_EQ(Storage.GetMessage("CBA", &Destination), GetMessage_OK);
  EXPECT_EQ(Destination.GetData(), "654321");
  EXPECT_TRUE(Storage.ExistsMessage("ABC"));
  // Adding a class that is already stored replaces its message.
  Storage.AddMessage(Make("ABC", "second"));
  ASSERT_EQ(Storage.GetMessage("ABC", &Destination), GetMessage_OK);
  EXPECT_EQ(Destination.GetData(), "second");
  // Classes are told apart by case: "abc" gets an entry of its own and leaves "ABC" as it was.
  EXPECT_FALSE(Storage.ExistsMessage("abc"));
  Storage.AddMessage(Make("abc", "lower"));
  ASSERT_EQ(Storage.GetMessage("ABC", &Destination), GetMessage_OK);
  EXPECT_EQ(Destination.GetData(), "second");
}

TEST(MessagesStorageTest, ALimitDropsTheClassUpdatedLeastRecently) {
  cMessagesStorage Storage;
  // The order, stalest first, runs: AAA BBB CCC; after the update BBB CCC AAA; DDD drops BBB;
  // removing CCC leaves AAA DDD; EEE fills the free place; FFF drops AAA.
  Storage.SetClassLimit(3);
  for (const char* Class : {"AAA", "BBB", "CCC"}) Storage.AddMessage(Make(Class, "1"));
  Storage.AddMessage(Make("AAA", "2"));  // AAA is now the freshest; BBB the stalest
  Storage.AddMessage(Make("DDD", "1"));
  EXPECT_EQ(Storage.GetEvictedCount(), 1u);
  EXPECT_FALSE(Storage.ExistsMessage("BBB"));
  for (const char* Class : {"AAA", "CCC", "DDD"}) EXPECT_TRUE(Storage.ExistsMessage(Class)) << Class;
  // A removed class frees its place without an eviction.
  Storage.RemoveMessage("CCC");
  Storage.AddMessage(Make("EEE", "1"));
  EXPECT_EQ(Storage.GetEvictedCount(), 1u);
  Storage.AddMessage(Make("FFF", "1"));  // full again: AAA (updated before DDD) goes
  EXPECT_EQ(Storage.GetEvictedCount(), 2u);
  EXPECT_FALSE(Storage.ExistsMessage("AAA"));
  for (const char* Class : {"DDD", "EEE", "FFF"}) EXPECT_TRUE(Storage.ExistsMessage(Class)) << Class;
  // The receive path keeps the same bound.
  cMessagesQueue Queue;
  // Declared after Queue and therefore destroyed before it, as it holds a pointer to the queue.
  cSerialCommunication Link(&Queue);
  // Writes the index as three letters in base 26, so the 5000 classes are distinct: 904 gives
  // "BIU" and 4999 gives "HKH".
  auto ClassOf = [](int Index) {
    return std::string{static_cast<char>('A' + Index / 676), static_cast<char>('A' + Index / 26 % 26),
                       static_cast<char>('A' + Index % 26)};
  };
  // Each frame is a debug frame without data. 5000 classes against 4096 places drop the first 904,
  // indexes 0 to 903.
  for (int Index = 0; Index < 5000; ++Index) {
    std::string Frame = "\x06" + ClassOf(Index) + "00\n";
    for (char Byte : Frame) Link.ReceiveByte(static_cast<tByte>(Byte));
  }
  cMessage Latest;
  // The newest 4096 classes stay: 904 to 4999.
  EXPECT_FALSE(Link.IsIncommingStored(ClassOf(903)));
  EXPECT_TRUE(Link.IsIncommingStored(ClassOf(904)));
  EXPECT_TRUE(Link.IsIncommingStored(ClassOf(4999)));
  EXPECT_EQ(Link.GetIncomming(ClassOf(4999), &Latest), GetIncomming_OK);
  EXPECT_EQ(Latest.GetClass(), ClassOf(4999));
}

// The receive path remembers where it found a class: a class dropped or
// removed since must be found afresh (with a stale place, the store would
// write into a freed entry), whichever classes share a remembered place.
TEST(MessagesStorageTest, TheReceivePathFindsClassesDroppedOrRemovedAfresh) {
  const char* Classes[] = {"AAA", "BBB", "CCC", "DIR", "INF", "SPD", "BAT", "xyz"};
  for (const char* First : Classes) {
    for (const char* Second : Classes) {
      // Compares the text, not the pointers. Equal classes are skipped because storing the same
      // class twice evicts nothing.
      if (std::string(First) == Second) continue;
      cMessagesStorage Storage;
      // With a single place, each store of the other class must evict, which makes the place
      // remembered for the first one stale.
      Storage.SetClassLimit(1);
      cMessagesStorageTestPeer::StoreFrame(Storage, First, "1");
      cMessagesStorageTestPeer::StoreFrame(Storage, Second, "2");  // drops First
      cMessagesStorageTestPeer::StoreFrame(Storage, First, "3");   // drops Second
      cMessage Latest;
      ASSERT_EQ(Storage.GetMessage(First, &Latest), GetMessage_OK) << First << " after " << Second;
      EXPECT_EQ(Latest.GetData(), "3");
      EXPECT_FALSE(Storage.ExistsMessage(Second)) << First << " after " << Second;
      EXPECT_EQ(Storage.GetEvictedCount(), 2u);
      // The same check after a removal: the store is now empty, so the next frame needs a new
      // entry but no eviction, and the count stays at 2.
      Storage.RemoveMessage(First);
      cMessagesStorageTestPeer::StoreFrame(Storage, First, "4");
      ASSERT_EQ(Storage.GetMessage(First, &Latest), GetMessage_OK) << First;
      EXPECT_EQ(Latest.GetData(), "4");
      EXPECT_EQ(Storage.GetEvictedCount(), 2u);
    }
  }
}

// A copy keeps its own order of updates: what it drops for its limit is its
// own stalest class, and the original is left as it was.
TEST(MessagesStorageTest, ACopyKeepsItsOwnOrder) {
  cMessagesStorage Original;
  Original.SetClassLimit(2);
  Original.AddMessage(Make("AAA", "1"));
  Original.AddMessage(Make("BBB", "1"));
  // The limit of 2 is copied along with the entries and their order; the evictions below depend on
  // it.
  cMessagesStorage Copy = Original;
  Copy.AddMessage(Make("AAA", "2"));  // in the copy BBB is now the stalest
  Copy.AddMessage(Make("CCC", "1"));
  EXPECT_FALSE(Copy.ExistsMessage("BBB"));
  EXPECT_TRUE(Copy.ExistsMessage("AAA"));
  Original.AddMessage(Make("DDD", "1"));  // in the original AAA still is
  EXPECT_FALSE(Original.ExistsMessage("AAA"));
  EXPECT_TRUE(Original.ExistsMessage("BBB"));
  cMessagesStorage Assigned;
  // Assignment takes over the limit and the eviction count as well: Copy had dropped one class,
  // and EEE makes it 2. AAA staying in Copy shows that the two share no entries.
  Assigned = Copy;
  Assigned.AddMessage(Make("EEE", "1"));  // AAA, updated before CCC, goes
  EXPECT_FALSE(Assigned.ExistsMessage("AAA"));
  EXPECT_TRUE(Assigned.ExistsMessage("CCC"));
  EXPECT_TRUE(Copy.ExistsMessage("AAA"));
  EXPECT_EQ(Assigned.GetEvictedCount(), 2u);
}

TEST(MessagesQueueTest, ACapacityDropsAndCountsWhatDoesNotFit) {
  cMessagesQueue Queue;
  Queue.SetCapacity(2);
  EXPECT_EQ(Queue.AddLast(Make("AAA", "1")), AddLast_OK);
  EXPECT_EQ(Queue.AddLast(Make("BBB", "2")), AddLast_OK);
  // A full queue refuses the new message and keeps the older ones; taking one out makes room
  // again.
  EXPECT_EQ(Queue.AddLast(Make("CCC", "3")), AddLast_ErrorQueueFull);
  EXPECT_EQ(Queue.GetSize(), 2u);
  EXPECT_EQ(Queue.GetDroppedCount(), 1u);
  cMessage First;
  ASSERT_EQ(Queue.GetFirst(&First), GetFirst_OK);
  EXPECT_EQ(First.GetClass(), "AAA");
  EXPECT_EQ(Queue.AddLast(Make("DDD", "4")), AddLast_OK);
  // What the facade could not queue still starts its repetition, which
  // sends once there is room.
  cSerialCommunication Link(&Queue);
  cMessage Repeated = Make("EEE", "5");
  Repeated.SetRepeatInterval(FromMiliSeconds(10));
  // The queue holds BBB and DDD and is full, so this first send is lost.
  EXPECT_EQ(Link.SetOutgoing(Repeated), SetOutgoing_ErrorQueueFull);
  // Capacity 0 means no limit, so the repetitions can now get in.
  Queue.SetCapacity(0);
  SleepMs(50);
  std::vector<std::string> Classes;
  cMessage Next;
  while (Queue.GetFirst(&Next) == GetFirst_OK) Classes.push_back(Next.GetClass());
  // 50 ms leaves room for about five repeats of 10 ms; only two are demanded, to allow for slow
  // timing.
  ASSERT_GE(Classes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(Classes.begin(), Classes.begin() + 3), (std::vector<std::string>{"BBB", "DDD", "EEE"}));
  // Apart from BBB and DDD at the front, what was queued must be EEE.
  EXPECT_EQ(std::count(Classes.begin(), Classes.end(), "EEE"), static_cast<long>(Classes.size() - 2));
}
