// Many producers through the router to several subscribers, each drained by
// its own consumer: nothing lost, nothing duplicated, each producer's order
// kept.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "routing/routing.h"
#include "threads/tests/function-thread.h"

using namespace Dravon::Messages;
using TestSupport::cFunctionThread;

TEST(RouterConcurrencyTest, ProducersToConsumersLoseNothingAndKeepOrder) {
  const int Producers = 6, Consumers = 4, PerProducer = 5000;
  cMessagesRouting Router;
  std::vector<std::string> Names;
  for (int Index = 0; Index < Consumers; ++Index) {
    Names.push_back("consumer" + std::to_string(Index));
    ASSERT_EQ(Router.NewSubscriber(Names.back()), NewSubscriber_Success);
    for (int Producer = 0; Producer < Producers; ++Producer)
      ASSERT_EQ(Router.Subscribe("producer" + std::to_string(Producer), Names.back()), Subscribe_Success);
  }

  // Per consumer, per producer: the next sequence number expected.
  std::vector<std::vector<int>> Next(Consumers, std::vector<int>(Producers, 0));
  std::vector<int> Faults(Consumers, 0);
  std::vector<std::unique_ptr<cFunctionThread>> ConsumerThreads;
  for (int Index = 0; Index < Consumers; ++Index) {
    ConsumerThreads.emplace_back(new cFunctionThread([&, Index] {
      cMessagesBox* Box = nullptr;
      Router.GetMessagesBoxPtr(Names[Index], &Box);
      int Received = 0;
      while (Received < Producers * PerProducer) {
        Box->WaitForMessage();
        tMessageData* Message = nullptr;
        while (Box->Get(&Message)) {
          int Producer = std::stoi(Message->From.substr(8));
          int Sequence = std::stoi(Message->Message);
          if (Sequence != Next[Index][Producer]) ++Faults[Index];
          Next[Index][Producer] = Sequence + 1;
          Box->Remove();
          ++Received;
        }
      }
      return Received;
    }));
    ConsumerThreads.back()->Start();
  }
  std::vector<std::unique_ptr<cFunctionThread>> ProducerThreads;
  for (int Producer = 0; Producer < Producers; ++Producer) {
    ProducerThreads.emplace_back(new cFunctionThread([&, Producer] {
      for (int Sequence = 0; Sequence < PerProducer; ++Sequence)
        if (Router.SendMessage(tMessageData{"producer" + std::to_string(Producer), std::to_string(Sequence)}) !=
            SendMessage_Success)
          return 1;
      return 0;
    }));
    ProducerThreads.back()->Start();
  }
  for (auto& Thread : ProducerThreads) {
    ASSERT_EQ(Thread->Join(), Threads::Join_OK);
    EXPECT_EQ(Thread->GetReturnValue(), 0);
  }
  for (int Index = 0; Index < Consumers; ++Index) {
    ASSERT_EQ(ConsumerThreads[Index]->Join(), Threads::Join_OK);
    EXPECT_EQ(ConsumerThreads[Index]->GetReturnValue(), Producers * PerProducer);
    EXPECT_EQ(Faults[Index], 0);
    for (int Producer = 0; Producer < Producers; ++Producer) EXPECT_EQ(Next[Index][Producer], PerProducer);
    cMessagesBox* Box = nullptr;
    Router.GetMessagesBoxPtr(Names[Index], &Box);
    EXPECT_TRUE(Box->IsEmpty());
  }
}

// A producer that outruns the consumer of a limited box makes it drop the
// oldest messages while the consumer takes the front: every message taken is
// whole (long texts, so a message destroyed under the reader shows under
// the sanitizers), in order, and taken + dropped = inserted.
TEST(LimitedBoxConcurrencyTest, TakeWhileAProducerDropsTheOldest) {
  const int Messages = 100000;
  const std::string Padding(64, '.');
  cMessagesBox_TS_CV Box;
  Box.SetLimit(4);
  cFunctionThread Producer([&] {
    for (int Index = 0; Index < Messages; ++Index) Box.Insert(tMessageData{"p", std::to_string(Index) + Padding});
    Box.Insert(tMessageData{"p", "end"});
    return 0;
  });
  Producer.Start();
  int Taken = 0, Last = -1, Faults = 0;
  tMessageData Message;
  for (;;) {
    Box.WaitForMessage();
    if (!Box.Take(&Message)) continue;
    if (Message.Message == "end") break;
    int Number = std::stoi(Message.Message);
    if (Number <= Last || Message.Message != std::to_string(Number) + Padding) ++Faults;
    Last = Number;
    ++Taken;
  }
  Producer.Join();
  EXPECT_EQ(Faults, 0);
  EXPECT_EQ(Taken + static_cast<int>(Box.GetDroppedCount()), Messages);
  EXPECT_FALSE(Box.Take(&Message));
  EXPECT_EQ(Message.Message, "end");  // unchanged by a Take from an empty box
}
