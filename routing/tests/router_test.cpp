/*
 * Exercises cMessagesRouting end to end: registering subscribers, linking senders to recipients,
 * sending, deleting, and waking a thread that waits on a box. The fixture sets up the same small
 * graph for its tests, and Drain empties a recipient's box into strings that can be compared in
 * one step. Because draining removes what it reads, each later check sees just the messages sent
 * since the previous drain of that box. The last test corrupts the subscription list through a
 * derived class and expects the process to die.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "routing/routing.h"
#include "threads/tests/function-thread.h"

using namespace Dravon::Messages;

namespace {

// Drains a box into a list of "From:Message" strings.
std::vector<std::string> Drain(cMessagesRouting& Router, const tSubscriberID& ID) {
  cMessagesBox* Box = nullptr;
  std::vector<std::string> Messages;
  // An unknown ID gives the same empty list as an empty box, so comparing with an empty list does
  // not show that the subscriber exists.
  if (Router.GetMessagesBoxPtr(ID, &Box) != GetMessagesBoxPtr_Success) return Messages;
  tMessageData* Message = nullptr;
  while (Box->Get(&Message)) {
    // The text is built before Remove, so the message behind the pointer is not touched after its
    // removal.
    Messages.push_back(Message->From + ":" + Message->Message);
    Box->Remove();
  }
  return Messages;
}

using tList = std::vector<std::string>;

// A, B and C registered; A sends to B and C; E (unregistered) sends to A.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built graph.
    for (const char* ID : {"A", "B", "C"}) ASSERT_EQ(Router.NewSubscriber(ID), NewSubscriber_Success);
    ASSERT_EQ(Router.Subscribe("A", "B"), Subscribe_Success);
    ASSERT_EQ(Router.Subscribe("A", "C"), Subscribe_Success);
    // Only the destination has to be registered; a sender such as E needs no box.
    ASSERT_EQ(Router.Subscribe("E", "A"), Subscribe_Success);
  }
  cMessagesRouting Router;
};

}  // namespace

TEST(RouterBasicsTest, SubscribersAndBoxes) {
  cMessagesRouting Router;
  EXPECT_FALSE(Router.ExistsSubscriber("A"));
  EXPECT_EQ(Router.NewSubscriber("A"), NewSubscriber_Success);
  EXPECT_EQ(Router.NewSubscriber("A"), NewSubscriber_SubscriberExists);
  EXPECT_TRUE(Router.ExistsSubscriber("A"));
  EXPECT_EQ(Router.NewSubscriber(""), NewSubscriber_Success);
  // IDs are case-sensitive.
  EXPECT_FALSE(Router.ExistsSubscriber("a"));

  // Starts as a non-null dummy that is never dereferenced, so the null check below proves that a
  // failed lookup overwrites the pointer.
  cMessagesBox* Box = reinterpret_cast<cMessagesBox*>(0x1);
  EXPECT_EQ(Router.GetMessagesBoxPtr("N", &Box), GetMessagesBoxPtr_SubscriberNotFound);
  EXPECT_EQ(Box, nullptr);
  EXPECT_FALSE(Router.ExistsSubscriber("N"));
  ASSERT_EQ(Router.GetMessagesBoxPtr("A", &Box), GetMessagesBoxPtr_Success);
  ASSERT_NE(Box, nullptr);
  // Inserting straight into the box bypasses routing and shows that Drain reaches the same box as
  // this pointer.
  Box->Insert(tMessageData{"X", "direct"});
  EXPECT_EQ(Drain(Router, "A"), tList{"X:direct"});
  EXPECT_TRUE(Box->IsEmpty());

  EXPECT_EQ(Router.DeleteSubscriber("A"), DeleteSubscriber_Success);
  EXPECT_EQ(Router.DeleteSubscriber("A"), DeleteSubscriber_SubscriberNotFound);
}

TEST_F(RouterTest, Subscriptions) {
  EXPECT_EQ(Router.Subscribe("A", "N"), Subscribe_DestinationSubscriberNotFound);
  EXPECT_EQ(Router.Subscribe("A", "B"), Subscribe_SubscriptionExists);
  // Subscriptions have a direction: A to B exists while B to A does not.
  const struct {
    const char *From, *To;
    bool Exists;
  } Pairs[] = {{"A", "B", true},  {"A", "C", true},  {"A", "N", false}, {"B", "A", false}, {"C", "A", false},
               {"B", "C", false}, {"C", "B", false}, {"N", "A", false}, {"E", "A", true},  {"a", "B", false}};
  for (const auto& Pair : Pairs)
    EXPECT_EQ(Router.ExistsSubscribtion(Pair.From, Pair.To), Pair.Exists) << Pair.From << "->" << Pair.To;
  // A holds both roles, through E to A and A to B. E counts as a sender although it was never
  // registered.
  const struct {
    const char* ID;
    bool Recipient, Sender;
  } Roles[] = {{"A", true, true}, {"B", true, false}, {"C", true, false}, {"N", false, false}, {"E", false, true}};
  for (const auto& Role : Roles) {
    EXPECT_EQ(Router.IsAsRecipient(Role.ID), Role.Recipient) << Role.ID;
    EXPECT_EQ(Router.IsAsSender(Role.ID), Role.Sender) << Role.ID;
  }
}

TEST_F(RouterTest, SendDeliversOneCopyPerSubscriber) {
  EXPECT_EQ(Router.SendMessage(tMessageData{"A", "hello"}), SendMessage_Success);
  EXPECT_EQ(Drain(Router, "B"), tList{"A:hello"});
  EXPECT_EQ(Drain(Router, "C"), tList{"A:hello"});
  // A sender gets no copy of its own message unless it subscribes to itself.
  EXPECT_EQ(Drain(Router, "A"), tList{});
  EXPECT_EQ(Router.SendMessage(tMessageData{"N", "nobody"}), SendMessage_NoSubscribers);
  EXPECT_EQ(Router.SendMessage(tMessageData{"E", "from e"}), SendMessage_Success);
  EXPECT_EQ(Drain(Router, "A"), tList{"E:from e"});
  EXPECT_EQ(Drain(Router, "B"), tList{});
}

TEST_F(RouterTest, UnsubscribeEndsDelivery) {
  EXPECT_EQ(Router.Unsubscribe("A", "B"), Unsubscribe_Success);
  EXPECT_FALSE(Router.ExistsSubscribtion("A", "B"));
  EXPECT_EQ(Router.Unsubscribe("A", "B"), Unsubscribe_SubscriptionNotFound);
  EXPECT_EQ(Router.Unsubscribe("N", "B"), Unsubscribe_SubscriptionNotFound);
  Router.SendMessage(tMessageData{"A", "m"});
  EXPECT_EQ(Drain(Router, "B"), tList{});
  EXPECT_EQ(Drain(Router, "C"), tList{"A:m"});
}

TEST_F(RouterTest, DeleteSubscriberRemovesOnlyDeliveriesToIt) {
  // Gives C a sending role too, so the test can tell which of its two roles deletion ends.
  ASSERT_EQ(Router.Subscribe("C", "B"), Subscribe_Success);
  Router.SendMessage(tMessageData{"A", "unread"});
  EXPECT_EQ(Router.DeleteSubscriber("C"), DeleteSubscriber_Success);
  EXPECT_FALSE(Router.IsAsRecipient("C"));
  EXPECT_FALSE(Router.ExistsSubscribtion("A", "C"));
  EXPECT_TRUE(Router.IsAsSender("C"));
  // Discards "A:unread", which B also received, so the next drain of B holds only the two later
  // messages.
  Drain(Router, "B");
  Router.SendMessage(tMessageData{"C", "still"});
  Router.SendMessage(tMessageData{"A", "only b"});
  EXPECT_EQ(Drain(Router, "B"), (tList{"C:still", "A:only b"}));

  // Re-registered: a new, empty box; no deliveries to it; its sending kept.
  ASSERT_EQ(Router.NewSubscriber("C"), NewSubscriber_Success);
  // The message left unread before deletion must not reappear in the new box.
  EXPECT_EQ(Drain(Router, "C"), tList{});
  EXPECT_FALSE(Router.IsAsRecipient("C"));
  EXPECT_TRUE(Router.ExistsSubscribtion("C", "B"));

  EXPECT_EQ(Router.DeleteSubscriber("B"), DeleteSubscriber_Success);
  // A has no destination left: its link to C went with the first deletion and was not restored by
  // registering C again, and its link to B has just gone.
  EXPECT_EQ(Router.SendMessage(tMessageData{"A", "gone"}), SendMessage_NoSubscribers);
}

TEST_F(RouterTest, DeliveryFollowsSubscriptionOrder) {
  ASSERT_EQ(Router.NewSubscriber("D"), NewSubscriber_Success);
  ASSERT_EQ(Router.Subscribe("A", "D"), Subscribe_Success);
  // With this link A also receives what it sends, so its own box can be checked for sending order.
  ASSERT_EQ(Router.Subscribe("A", "A"), Subscribe_Success);
  Router.SendMessage(tMessageData{"A", "1"});
  Router.SendMessage(tMessageData{"A", "2"});
  EXPECT_EQ(Drain(Router, "A"), (tList{"A:1", "A:2"}));
  EXPECT_EQ(Drain(Router, "D"), (tList{"A:1", "A:2"}));
}

TEST_F(RouterTest, WaitingConsumerWakesOnSend) {
  cMessagesBox* Box = nullptr;
  ASSERT_EQ(Router.GetMessagesBoxPtr("B", &Box), GetMessagesBoxPtr_Success);
  // Atomic because the consumer thread writes it while this thread reads it.
  std::atomic<bool> Woken{false};
  TestSupport::cFunctionThread Consumer([&] {
    Box->WaitForMessage();
    Woken = true;
    return 0;
  });
  Consumer.Start();
  Threads::cCondWait Pause;
  // Gives the consumer time to reach its wait. On a slow machine it may not have got there, but
  // the check below still holds.
  Pause.SleepInMiliSeconds(20);
  EXPECT_FALSE(Woken);
  Router.SendMessage(tMessageData{"A", "wake"});
  // Joining first guarantees that the consumer has set Woken before it is checked.
  Consumer.Join();
  EXPECT_TRUE(Woken);
}

namespace {
// Breaks invariant 1 on purpose: a subscription to a subscriber without a box.
class cBrokenRouting : public cMessagesRouting {
 public:
  // Writes to the list directly, skipping the destination check that Subscribe makes.
  void AddDanglingSubscription(tSubscriberID From, tSubscriberID To) { SubscriptionList.emplace(From, To); }
};
}  // namespace

TEST(RouterDeathTest, BrokenInvariantStopsTheProcess) {
  cBrokenRouting Router;
  Router.AddDanglingSubscription("A", "ghost");
  // The statement runs in a child process and the pattern is matched against its error output. It
  // spells out the failed condition, spacing included, so rewording that condition breaks this
  // test.
  EXPECT_DEATH(Router.SendMessage(tMessageData{"A", "x"}), "this->ExistsSubscriber \\(iterator->second\\) == true");
}
