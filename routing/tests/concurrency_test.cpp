// Many producers through the router to several subscribers, each drained by
// its own consumer: nothing lost, nothing duplicated, each producer's order
// kept.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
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

// A consumer in an event loop sleeps in poll on the box's signal, reads it,
// re-arms and takes everything. The producers insert in rounds of one to
// four messages each and wait until the consumer has taken the round, so
// that the last insertion of every round must be told: a signal lost or
// given before its message is stored leaves the consumer asleep with a
// message waiting, and the poll times out.
TEST(SignalledBoxConcurrencyTest, AConsumerInAnEventLoopMissesNothing) {
  const int Producers = 3, Rounds = 3000;
  cMessagesBox_TS_CV Box;
  const int Descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(Descriptor, 0);
  Box.SetSignal(Descriptor);
  std::atomic<int> Taken{0};
  std::atomic<bool> Stalled{false};
  auto PerRound = [](int Round) { return Round % 4 + 1; };
  // Messages of all producers up to and including Round.
  auto TotalThrough = [&](int Round) {
    int Total = 0;
    for (int Each = 0; Each <= Round; ++Each) Total += PerRound(Each);
    return Total * Producers;
  };
  std::vector<std::unique_ptr<cFunctionThread>> Threads;
  for (int Producer = 0; Producer < Producers; ++Producer) {
    Threads.emplace_back(new cFunctionThread([&, Producer] {
      int Index = 0;
      for (int Round = 0; Round < Rounds && !Stalled; ++Round) {
        for (int Each = 0; Each < PerRound(Round); ++Each)
          Box.Insert(tMessageData{std::to_string(Producer), std::to_string(Index++)});
        const int Target = TotalThrough(Round);
        while (Taken.load() < Target && !Stalled) std::this_thread::yield();
      }
      return 0;
    }));
    Threads.back()->Start();
  }
  const int All = TotalThrough(Rounds - 1);
  std::vector<int> Next(Producers, 0);
  int Faults = 0;
  tMessageData Message;
  while (Taken < All) {
    pollfd Wait{Descriptor, POLLIN, 0};
    if (::poll(&Wait, 1, 5000) != 1) {
      Stalled = true;
      break;
    }
    uint64_t Count;
    ASSERT_EQ(::read(Descriptor, &Count, sizeof Count), static_cast<ssize_t>(sizeof Count));
    Box.ArmSignal();
    while (Box.Take(&Message)) {
      int& Expected = Next[std::stoi(Message.From)];
      if (std::stoi(Message.Message) != Expected) ++Faults;
      ++Expected;
      ++Taken;
    }
  }
  for (auto& Thread : Threads) Thread->Join();
  EXPECT_FALSE(Stalled) << "a signal was lost with " << Box.MessagesCount() << " messages waiting";
  EXPECT_EQ(Faults, 0);
  EXPECT_EQ(Taken, All);
  ::close(Descriptor);
}
