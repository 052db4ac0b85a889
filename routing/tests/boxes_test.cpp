/*
 * Checks the box layers from the outside. The typed tests run the plain storage operations on each
 * of the three box types; the WakingBoxTest cases cover what cMessagesBox_TS_CV adds: waits,
 * cancellation, the limit and the signal. Where a wait must block, a helper thread plays the
 * consumer while the test body inserts, and short sleeps give that thread time to reach its wait.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "routing/routing.h"
#include "threads/tests/function-thread.h"

using namespace Dravon::Messages;
using TestSupport::cFunctionThread;

namespace {

template <typename tBox>
class BoxTest : public ::testing::Test {};

using BoxTypes = ::testing::Types<cMessagesBoxBase, cMessagesBox_TS, cMessagesBox_TS_CV>;
// Every TYPED_TEST runs once per listed type. Insert is not virtual, so TypeParam decides which
// one is called.
TYPED_TEST_SUITE(BoxTest, BoxTypes);

void SleepMs(int Ms) {
  Threads::cCondWait Wait;
  Wait.SleepInMiliSeconds(Ms);
}

// A consumer that waits once on a box, on a thread of its own.
class cWaiter {
 public:
  explicit cWaiter(cMessagesBox_TS_CV& Box)
      : Thread([this, &Box] {
          Box.WaitForMessage();
          Woken = true;
          return 0;
        }) {
    // Started in the body, once all members are initialised: the thread writes Woken through this.
    Thread.Start();
  }
  // A test must wake the waiter before it goes out of scope, or this join never returns. Declare
  // it after its box, so that the box outlives the thread.
  ~cWaiter() { Join(); }
  void Join() {
    // Tests join explicitly and the destructor joins again; the flag makes the second call do
    // nothing.
    if (!Joined) Thread.Join();
    Joined = true;
  }
  std::atomic<bool> Woken{false};

 private:
  cFunctionThread Thread;
  bool Joined = false;
};

// Runs Wait on a consumer thread and cancels it while it waits there.
void CancelInside(const std::function<void()>& Wait) {
  std::atomic<bool> Entered{false};
  cFunctionThread Consumer([&] {
    Entered = true;
    Wait();
    return 1;
  });
  Consumer.Start();
  while (!Entered) SleepMs(3);
  // Entered is set just before the call to Wait; the pause lets the consumer get inside it.
  SleepMs(10);
  EXPECT_EQ(Consumer.Cancel(), Threads::Cancel_OK);
  // The box stays empty, so an untimed wait that ignored the cancellation would hang here.
  EXPECT_EQ(Consumer.Join(), Threads::Join_OK);
}

}  // namespace

TYPED_TEST(BoxTest, EmptyBox) {
  TypeParam Box;
  EXPECT_TRUE(Box.IsEmpty());
  Box.Clear();
  EXPECT_TRUE(Box.IsEmpty());
  tMessageData Dummy;
  // Starts non-null, so that the null below shows Get wrote it.
  tMessageData* Message = &Dummy;
  EXPECT_FALSE(Box.Get(&Message));
  EXPECT_EQ(Message, nullptr);
  EXPECT_FALSE(Box.Remove());
  EXPECT_EQ(Box.MessagesCount(), 0u);
}

TYPED_TEST(BoxTest, FirstInFirstOut) {
  TypeParam Box;
  for (const char* Text : {"A", "B", "C"}) Box.Insert(tMessageData{"sender", Text});
  EXPECT_EQ(Box.MessagesCount(), 3u);
  tMessageData* Message = nullptr;
  ASSERT_TRUE(Box.Get(&Message));
  EXPECT_EQ(Message->From, "sender");
  EXPECT_EQ(Message->Message, "A");
  tMessageData* Again = nullptr;
  ASSERT_TRUE(Box.Get(&Again));
  // Get removes nothing: a second call yields the same address.
  EXPECT_EQ(Again, Message);
  EXPECT_TRUE(Box.Remove());
  ASSERT_TRUE(Box.Get(&Message));
  EXPECT_EQ(Message->Message, "B");
  // The front's address survives appends.
  for (int Index = 0; Index < 10000; ++Index) Box.Insert(tMessageData{"x", std::to_string(Index)});
  EXPECT_EQ(Message->Message, "B");
  // B, C and the 10000 appended messages are still in the box, from two senders.
  Box.Clear();
  EXPECT_TRUE(Box.IsEmpty());
  EXPECT_FALSE(Box.Remove());
}

TEST(WakingBoxTest, WaitReturnsAtOnceWhenAMessageIsThere) {
  cMessagesBox_TS_CV Box;
  Box.Insert(tMessageData{"a", "b"});
  Box.WaitForMessage();
  EXPECT_FALSE(Box.IsEmpty());
}

TEST(WakingBoxTest, WaitBlocksUntilAnInsert) {
  cMessagesBox_TS_CV Box;
  cWaiter Consumer(Box);
  // Far longer than the 50 us watch, so the consumer should be asleep and the insertion has to
  // wake it.
  SleepMs(30);
  EXPECT_FALSE(Consumer.Woken);
  Box.Insert(tMessageData{"p", "hello"});
  Consumer.Join();
  EXPECT_TRUE(Consumer.Woken);
  tMessageData* Message = nullptr;
  ASSERT_TRUE(Box.Get(&Message));
  EXPECT_EQ(Message->Message, "hello");
}

TEST(WakingBoxTest, InsertThroughABaseTypeDoesNotWake) {
  cMessagesBox_TS_CV Box;
  cWaiter Consumer(Box);
  // The consumer must be asleep before the quiet insertion: one still watching the box would find
  // the message and return by itself.
  SleepMs(20);
  static_cast<cMessagesBox_TS&>(Box).Insert(tMessageData{"p", "quiet"});
  SleepMs(30);
  EXPECT_FALSE(Consumer.Woken);
  Box.Insert(tMessageData{"p", "loud"});
  Consumer.Join();
  EXPECT_TRUE(Consumer.Woken);
}

TEST(WakingBoxTest, ConsumerCancelledInsideWaitLeavesTheBoxUsable) {
  cMessagesBox_TS_CV Box;
  CancelInside([&] { Box.WaitForMessage(); });

  // A lock left held by the cancelled consumer would block this waiter or the insertion after it.
  cWaiter Second(Box);
  SleepMs(10);
  Box.Insert(tMessageData{"p", "after"});
  Second.Join();
  EXPECT_TRUE(Second.Woken);
  // Waiting takes nothing out, so the message is still there.
  EXPECT_EQ(Box.MessagesCount(), 1u);
}

TEST(WakingBoxTest, TimedWaitRunsOutOrReturnsWithTheMessage) {
  cMessagesBox_TS_CV Box;
  EXPECT_FALSE(Box.WaitForMessage(0u));  // looks without waiting
  auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Box.WaitForMessage(60u));
  double Waited = TestSupport::MillisecondsSince(Start);
  // One millisecond of slack below the 60 asked for; the upper bound is wide to allow for a loaded
  // machine.
  EXPECT_GE(Waited, 59.0);
  EXPECT_LT(Waited, 2000.0);

  std::atomic<int> Result{-1};
  cFunctionThread Consumer([&] {
    Result = Box.WaitForMessage(10000u) ? 1 : 0;
    return 0;
  });
  Start = std::chrono::steady_clock::now();
  Consumer.Start();
  SleepMs(30);
  Box.Insert(tMessageData{"p", "in time"});
  EXPECT_EQ(Consumer.Join(), Threads::Join_OK);
  EXPECT_EQ(Result, 1);
  // Well under the 10000 ms limit, so it was the message and not the timeout that ended the wait.
  EXPECT_LT(TestSupport::MillisecondsSince(Start), 5000.0);
  EXPECT_TRUE(Box.WaitForMessage(0u));
}

TEST(WakingBoxTest, TimedWaitIsACancellationPoint) {
  cMessagesBox_TS_CV Box;
  // The limit of a minute is far beyond the pause in CancelInside, so the cancellation arrives
  // while the wait is still running.
  CancelInside([&] { Box.WaitForMessage(60000u); });
  Box.Insert(tMessageData{"p", "after"});
  EXPECT_TRUE(Box.WaitForMessage(0u));
}

TEST(WakingBoxTest, ALimitDropsTheOldestAndCountsThem) {
  cMessagesBox_TS_CV Box;
  Box.SetLimit(3);
  // 1, 2 and 3 fill the box; 4 drops 1, 5 drops 2, and the copy of 6 drops 3. That leaves "456"
  // and a count of 3.
  for (int Index = 1; Index <= 5; ++Index) Box.Insert(tMessageData{"p", std::to_string(Index)});
  const tMessageData Copy{"p", "6"};
  Box.InsertCopy(Copy);
  EXPECT_EQ(Box.MessagesCount(), 3u);
  EXPECT_EQ(Box.GetDroppedCount(), 3u);
  std::string Left;
  tMessageData* Message = nullptr;
  // Get and Remove are fine on this limited box because no producer runs meanwhile; otherwise Take
  // is needed.
  while (Box.Get(&Message)) {
    Left += Message->Message;
    Box.Remove();
  }
  EXPECT_EQ(Left, "456");
  // Without a limit nothing is dropped.
  Box.SetLimit(0);
  for (int Index = 0; Index < 5; ++Index) Box.Insert(tMessageData{"p", "x"});
  EXPECT_EQ(Box.MessagesCount(), 5u);
  // Lifting the limit does not reset the count of drops.
  EXPECT_EQ(Box.GetDroppedCount(), 3u);
}

TEST(WakingBoxTest, AWaitSeesARemovalThroughTheBaseLayer) {
  cMessagesBox_TS_CV Box;
  Box.Insert(tMessageData{"p", "gone"});
  // The waking layer has no Remove of its own, so a wait must go by what is stored now, not by the
  // insertions it has seen.
  EXPECT_TRUE(static_cast<cMessagesBoxBase&>(Box).Remove());
  // The box is empty: neither wait may return as if a message were there.
  EXPECT_FALSE(Box.WaitForMessage(0u));
  cWaiter Consumer(Box);
  SleepMs(30);
  EXPECT_FALSE(Consumer.Woken);
  Box.Insert(tMessageData{"p", "here"});
  Consumer.Join();
  EXPECT_TRUE(Consumer.Woken);
}

// The count an eventfd holds now (read and reset), 0 when it is not readable.
uint64_t TakeSignals(int Descriptor) {
  uint64_t Count = 0;
  // The read needs a non-blocking descriptor: at count 0 it fails with -1 instead of waiting, and
  // the result is 0.
  return ::read(Descriptor, &Count, sizeof Count) == sizeof Count ? Count : 0;
}

TEST(WakingBoxTest, ASignalTellsOnceUntilRearmed) {
  cMessagesBox_TS_CV Box;
  // Without EFD_SEMAPHORE a read returns the sum of all writes: three signals would read as 3, so
  // a 1 proves a single write.
  const int Descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(Descriptor, 0);
  Box.Insert(tMessageData{"p", "before"});  // no signal set yet
  EXPECT_EQ(TakeSignals(Descriptor), 0u);
  Box.SetSignal(Descriptor);
  // A burst is told once; an insertion through a base type is not told.
  static_cast<cMessagesBox_TS&>(Box).Insert(tMessageData{"p", "quiet"});
  // The quiet insertion also leaves the signal armed, so "1" below can still fire it.
  EXPECT_EQ(TakeSignals(Descriptor), 0u);
  Box.Insert(tMessageData{"p", "1"});
  Box.InsertCopy(tMessageData{"p", "2"});
  Box.Insert(tMessageData{"p", "3"});
  EXPECT_EQ(TakeSignals(Descriptor), 1u);
  // "before", "quiet", "1", "2" and "3": messages are stored whether or not they signal.
  EXPECT_EQ(Box.MessagesCount(), 5u);
  // Reading the descriptor does not re-arm the signal; only ArmSignal does, so this insertion
  // stays silent.
  Box.Insert(tMessageData{"p", "4"});
  EXPECT_EQ(TakeSignals(Descriptor), 0u);
  Box.ArmSignal();
  const tMessageData Copy{"p", "5"};
  Box.InsertCopy(Copy);
  Box.Insert(tMessageData{"p", "6"});
  EXPECT_EQ(TakeSignals(Descriptor), 1u);
  // Detached: nothing more is written.
  Box.SetSignal(-1);
  // Armed again, so that only the detached descriptor can explain the silence.
  Box.ArmSignal();
  Box.Insert(tMessageData{"p", "7"});
  EXPECT_EQ(TakeSignals(Descriptor), 0u);
  // The five from before plus "4" to "7".
  EXPECT_EQ(Box.MessagesCount(), 9u);
  ::close(Descriptor);
}
