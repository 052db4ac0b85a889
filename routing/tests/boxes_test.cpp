#include <gtest/gtest.h>

#include <atomic>

#include "routing/routing.h"
#include "threads/tests/function-thread.h"

using namespace Dravon::Messages;
using TestSupport::cFunctionThread;

namespace {

template <typename tBox>
class BoxTest : public ::testing::Test {};

using BoxTypes = ::testing::Types<cMessagesBoxBase, cMessagesBox_TS, cMessagesBox_TS_CV>;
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
    Thread.Start();
  }
  ~cWaiter() { Join(); }
  void Join() {
    if (!Joined) Thread.Join();
    Joined = true;
  }
  std::atomic<bool> Woken{false};

 private:
  cFunctionThread Thread;
  bool Joined = false;
};

}  // namespace

TYPED_TEST(BoxTest, EmptyBox) {
  TypeParam Box;
  EXPECT_TRUE(Box.IsEmpty());
  Box.Clear();
  EXPECT_TRUE(Box.IsEmpty());
  tMessageData Dummy;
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
  EXPECT_EQ(Again, Message);
  EXPECT_TRUE(Box.Remove());
  ASSERT_TRUE(Box.Get(&Message));
  EXPECT_EQ(Message->Message, "B");
  // The front's address survives appends.
  for (int Index = 0; Index < 10000; ++Index) Box.Insert(tMessageData{"x", std::to_string(Index)});
  EXPECT_EQ(Message->Message, "B");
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
  std::atomic<bool> Entered{false};
  cFunctionThread Consumer([&] {
    Entered = true;
    Box.WaitForMessage();
    return 1;
  });
  Consumer.Start();
  while (!Entered) SleepMs(3);
  SleepMs(10);
  EXPECT_EQ(Consumer.Cancel(), Threads::Cancel_OK);
  EXPECT_EQ(Consumer.Join(), Threads::Join_OK);

  cWaiter Second(Box);
  SleepMs(10);
  Box.Insert(tMessageData{"p", "after"});
  Second.Join();
  EXPECT_TRUE(Second.Woken);
  EXPECT_EQ(Box.MessagesCount(), 1u);
}
