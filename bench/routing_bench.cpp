// Fan-out throughput of the router (one sender, 1, 8 or 64 subscribers, each with
// its own consumer thread), beside ZeroMQ inproc PUB/SUB and a plain
// per-subscriber std::deque + std::mutex + std::condition_variable; and the
// one-way wake-up latency from a send to the consumer leaving its wait.
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "routing/routing.h"

namespace {

using namespace Dravon::Messages;
using Clock = std::chrono::steady_clock;

// Sender and text make a ZeroMQ frame of 8 + 64 = 72 bytes. Keep it longer than one byte: the
// ZeroMQ consumers take one-byte frames for control signals.
const std::string Sender = "sender01";  // 8 bytes
const std::string Payload(64, 'p');     // 64 bytes of text

// A million messages; a million deliveries for many subscribers, where every
// message wakes a sleeping consumer or more and the run is slow.
long MessagesFor(int Subscribers) { return Subscribers > 8 ? 1000000L / Subscribers : 1000000L; }

// Hands the measured time to the benchmark, which FANOUT's manual timing requires in each
// iteration. The rate counts deliveries, not sends: 15625 messages to 64 subscribers are 1000000
// deliveries, and in 0.5 s that gives 2000000 per second.
void ReportRate(benchmark::State& State, long Deliveries, Clock::duration Elapsed) {
  double Seconds = std::chrono::duration<double>(Elapsed).count();
  State.SetIterationTime(Seconds);
  State.counters["deliveries_per_s"] = static_cast<double>(Deliveries) / Seconds;
}

// ---- router ----

void BM_FanOut_Router(benchmark::State& State) {
  const int Subscribers = static_cast<int>(State.range(0));
  // The first figure is 1000000 for 1 or 8 subscribers and 1000000 / 64 = 15625 for 64. The second
  // is 2000 for 1 or 8 and 2000 / 8 = 250 for 64, so that 64 subscribers get the same 16000
  // deliveries as 8 do. The other two fan-outs use the same expression, and all three must stay
  // alike to be comparable.
  const long Messages = Bench::Scaled(MessagesFor(Subscribers), 2000 / (Subscribers > 8 ? Subscribers / 8 : 1));
  for (auto _ : State) {
    // A new router for each iteration, so no message or subscriber is left from the one before.
    // The consumers use pointers to its boxes and are joined before it goes out of scope.
    cMessagesRouting Router;
    std::vector<cMessagesBox*> Boxes;
    // Every subscription is in place before the first send; a subscriber added later would miss
    // messages and its consumer would never reach its count.
    for (int Index = 0; Index < Subscribers; ++Index) {
      std::string ID = "sub" + std::to_string(Index);
      Router.NewSubscriber(ID);
      Router.Subscribe(Sender, ID);
      cMessagesBox* Box = nullptr;
      Router.GetMessagesBoxPtr(ID, &Box);
      Boxes.push_back(Box);
    }
    // Each consumer writes only its own element, and the main thread reads them after the joins,
    // so no lock is needed.
    std::vector<long> Received(Subscribers, 0);
    std::vector<std::thread> Consumers;
    std::atomic<int> Ready{0};
    for (int Index = 0; Index < Subscribers; ++Index) {
      Consumers.emplace_back([&, Index] {
        ++Ready;
        cMessagesBox* Box = Boxes[Index];
        tMessageData Taken;
        long Count = 0;
        size_t Bytes = 0;
        // Wait once, then take all that is there: messages that arrive during the inner loop are
        // handled without another wait.
        while (Count < Messages) {
          Box->WaitForMessage();
          // As the plugin host reads: each message swapped into one record.
          while (Box->Take(&Taken)) {
            Bytes += Taken.Message.size();
            ++Count;
          }
        }
        // Keeps the reading of each message's size from being optimized away.
        benchmark::DoNotOptimize(Bytes);
        Received[Index] = Count;
      });
    }
    // Timed from when every consumer runs, as the ZeroMQ run is.
    while (Ready.load() < Subscribers) std::this_thread::yield();
    auto Start = Clock::now();
    for (long Index = 0; Index < Messages; ++Index) Router.SendMessage(tMessageData{Sender, Payload});
    // The joins lie inside the timed part: the run ends when the slowest subscriber has its last
    // message, not when the last send returns.
    for (auto& Consumer : Consumers) Consumer.join();
    auto Elapsed = Clock::now() - Start;
    for (long Count : Received)
      if (Count != Messages) State.SkipWithError("a subscriber missed messages");
    ReportRate(State, Messages * Subscribers, Elapsed);
  }
}

// ---- plain std baseline ----

struct cStdBox {
  // Guards Messages. The sender pushes and notifies while holding it, and the consumer tests,
  // reads and pops while holding it.
  std::mutex Mutex;
  std::condition_variable Cond;
  std::deque<tMessageData> Messages;
};

// Follows BM_FanOut_Router step by step, with the same counts, start signal and end of timing, so
// that only the way of delivery differs.
void BM_FanOut_StdDeque(benchmark::State& State) {
  const int Subscribers = static_cast<int>(State.range(0));
  const long Messages = Bench::Scaled(MessagesFor(Subscribers), 2000 / (Subscribers > 8 ? Subscribers / 8 : 1));
  for (auto _ : State) {
    std::vector<std::unique_ptr<cStdBox>> Boxes;
    // Held by pointer because a mutex and a condition variable can be neither copied nor moved,
    // which a vector of the boxes themselves would need as it grows.
    for (int Index = 0; Index < Subscribers; ++Index) Boxes.emplace_back(new cStdBox);
    std::vector<long> Received(Subscribers, 0);
    std::vector<std::thread> Consumers;
    std::atomic<int> Ready{0};
    for (int Index = 0; Index < Subscribers; ++Index) {
      Consumers.emplace_back([&, Index] {
        ++Ready;
        cStdBox& Box = *Boxes[Index];
        long Count = 0;
        size_t Bytes = 0;
        while (Count < Messages) {
          // Locked anew for each message, unlike a consumer that swaps out the whole deque at
          // once.
          std::unique_lock<std::mutex> Lock(Box.Mutex);
          // The predicate is tested before sleeping, so a message pushed before the wait began is
          // not missed, and a spurious wake-up goes back to sleep.
          Box.Cond.wait(Lock, [&] { return !Box.Messages.empty(); });
          Bytes += Box.Messages.front().Message.size();
          Box.Messages.pop_front();
          ++Count;
        }
        benchmark::DoNotOptimize(Bytes);
        Received[Index] = Count;
      });
    }
    while (Ready.load() < Subscribers) std::this_thread::yield();
    auto Start = Clock::now();
    for (long Index = 0; Index < Messages; ++Index) {
      // Built once per message and then copied into every subscriber's deque, under that box's
      // lock alone.
      tMessageData Message{Sender, Payload};
      for (auto& Box : Boxes) {
        std::lock_guard<std::mutex> Lock(Box->Mutex);
        Box->Messages.push_back(Message);
        Box->Cond.notify_one();
      }
    }
    for (auto& Consumer : Consumers) Consumer.join();
    auto Elapsed = Clock::now() - Start;
    for (long Count : Received)
      if (Count != Messages) State.SkipWithError("a subscriber missed messages");
    ReportRate(State, Messages * Subscribers, Elapsed);
  }
}

// ---- ZeroMQ inproc PUB/SUB ----

void Check(bool Condition, const char* What) {
  // Used for bind and connect, where going on after a failure would leave the probe loop waiting
  // for subscribers that cannot hear.
  if (!Condition) throw std::runtime_error(What);
}

void BM_FanOut_ZeroMQ(benchmark::State& State) {
  const int Subscribers = static_cast<int>(State.range(0));
  const long Messages = Bench::Scaled(MessagesFor(Subscribers), 2000 / (Subscribers > 8 ? Subscribers / 8 : 1));
  // A high-water mark of 0 means no limit in ZeroMQ. With a limit, a PUB socket drops messages for
  // a subscriber that falls behind, and the counts would not match. It is set before bind and
  // connect because it only affects connections made afterwards.
  const int Unlimited = 0;
  for (auto _ : State) {
    void* Context = zmq_ctx_new();
    void* Publisher = zmq_socket(Context, ZMQ_PUB);
    zmq_setsockopt(Publisher, ZMQ_SNDHWM, &Unlimited, sizeof(Unlimited));
    Check(zmq_bind(Publisher, "inproc://fanout") == 0, "bind");
    std::vector<void*> Sockets;
    for (int Index = 0; Index < Subscribers; ++Index) {
      void* Socket = zmq_socket(Context, ZMQ_SUB);
      zmq_setsockopt(Socket, ZMQ_RCVHWM, &Unlimited, sizeof(Unlimited));
      // An empty prefix matches every message, so probes, frames and the end signal all arrive.
      zmq_setsockopt(Socket, ZMQ_SUBSCRIBE, "", 0);
      Check(zmq_connect(Socket, "inproc://fanout") == 0, "connect");
      Sockets.push_back(Socket);
    }
    // Subscriptions travel asynchronously: probe until every subscriber hears.
    std::atomic<int> Ready{0};
    std::atomic<bool> Started{false};
    std::vector<long> Received(Subscribers, 0);
    std::vector<std::thread> Consumers;
    for (int Index = 0; Index < Subscribers; ++Index) {
      // The socket was made on the main thread and passes to this one. ZeroMQ sockets must not be
      // used by two threads at once, so the main thread touches it again only after the join.
      Consumers.emplace_back([&, Index] {
        void* Socket = Sockets[Index];
        char Buffer[256];
        for (;;) {  // probes until the first real message
          int Length = zmq_recv(Socket, Buffer, sizeof(Buffer), 0);
          // One byte is a control signal: 'P' is a probe and 'E' the end. Neither is counted in
          // Received, while a 72-byte frame falls through to the count.
          if (Length == 1) {
            if (Buffer[0] == 'P') {
              // One flag per thread, and each iteration starts new threads, so a subscriber raises
              // Ready once however many probes it hears.
              static thread_local bool Counted = false;
              if (!Counted) {
                Counted = true;
                ++Ready;
              }
              continue;
            }
            if (Buffer[0] == 'E') break;
          }
          ++Received[Index];
        }
      });
    }
    while (Ready < Subscribers) {
      zmq_send(Publisher, "P", 1, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Leaves the last probes time to be read before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Started = true;
    auto Start = Clock::now();
    const std::string Frame = Sender + Payload;
    for (long Index = 0; Index < Messages; ++Index) zmq_send(Publisher, Frame.data(), Frame.size(), 0);
    // Sent last by the same publisher and so received after all frames. A consumer stops on this
    // signal and not on a count, so a lost frame shows up as a short count instead of a hang.
    zmq_send(Publisher, "E", 1, 0);
    for (auto& Consumer : Consumers) Consumer.join();
    auto Elapsed = Clock::now() - Start;
    // Probes still in flight when the run started were counted as nothing.
    for (long Count : Received)
      if (Count != Messages) State.SkipWithError("a subscriber missed messages");
    // All sockets must be closed before zmq_ctx_term, which blocks until they are.
    for (void* Socket : Sockets) zmq_close(Socket);
    zmq_close(Publisher);
    zmq_ctx_term(Context);
    ReportRate(State, Messages * Subscribers, Elapsed);
  }
}

// ---- wake-up latency: send to the consumer leaving its wait ----

void ReportLatency(benchmark::State& State, std::vector<double>& Samples) {
  State.counters["p50_us"] = Bench::Percentile(Samples, 0.5);
  State.counters["p99_us"] = Bench::Percentile(Samples, 0.99);
}

// Only differences between two of these values mean anything, since the steady clock's starting
// point is arbitrary.
double NowUs() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

// One message at a time, after a pause in which the consumer falls asleep:
// Send puts a message in, Wait returns once one is there, Take removes it.
template <typename tSend, typename tWait, typename tTake>
void MeasureWakeUp(benchmark::State& State, tSend Send, tWait Wait, tTake Take) {
  const long Rounds = Bench::Scaled(20000);
  // Starts at -1 because 0 is the first round's number and would count as already acknowledged.
  std::atomic<long> Acknowledged{-1};
  std::atomic<double> SentAt{0};
  std::vector<double> Samples;
  // Room for all samples at once, so that no reallocation falls between a wake-up and its
  // acknowledgement.
  Samples.reserve(Rounds);
  std::thread Consumer([&] {
    for (long Round = 0; Round < Rounds; ++Round) {
      Wait();
      // The sample is taken before Take, so removing the message is not part of the latency.
      Samples.push_back(NowUs() - SentAt.load());
      // The message is gone before the round is acknowledged; otherwise the next Wait could return
      // at once on the old one.
      Take();
      Acknowledged = Round;
    }
  });
  for (long Round = 0; Round < Rounds; ++Round) {
    // With 20000 rounds these pauses alone add up to at least 1 s, which is part of the
    // benchmark's reported time but not of the samples.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Stored before Send, so that a consumer woken by this message reads this round's time and not
    // the last one's.
    SentAt = NowUs();
    Send();
    // Spins instead of sleeping, and keeps at most one message under way: SentAt must not change
    // until the consumer has used it.
    while (Acknowledged.load() != Round) {
    }
  }
  Consumer.join();
  ReportLatency(State, Samples);
}

void BM_WakeUp_Router(benchmark::State& State) {
  for (auto _ : State) {
    cMessagesRouting Router;
    Router.NewSubscriber("sub");
    Router.Subscribe(Sender, "sub");
    cMessagesBox* Box = nullptr;
    Router.GetMessagesBoxPtr("sub", &Box);
    // Returns only after its consumer thread is joined, so the lambdas may refer to the local
    // Router and Box.
    MeasureWakeUp(
        State,
        [&] {
          Router.SendMessage(tMessageData{Sender, Payload});
        },
        [&] { Box->WaitForMessage(); }, [&] { Box->Remove(); });
  }
}

void BM_WakeUp_StdDeque(benchmark::State& State) {
  for (auto _ : State) {
    cStdBox Box;
    // Wait gives up the lock before Take locks again. The message is still there in between,
    // because only the one consumer removes any.
    MeasureWakeUp(
        State,
        [&] {
          std::lock_guard<std::mutex> Lock(Box.Mutex);
          Box.Messages.push_back(tMessageData{Sender, Payload});
          Box.Cond.notify_one();
        },
        [&] {
          std::unique_lock<std::mutex> Lock(Box.Mutex);
          Box.Cond.wait(Lock, [&] { return !Box.Messages.empty(); });
        },
        [&] {
          std::lock_guard<std::mutex> Lock(Box.Mutex);
          Box.Messages.pop_front();
        });
  }
}

}  // namespace

// Each subscriber count runs five times with one iteration each. Manual time leaves out the setup
// of threads, boxes and sockets. The macro has no closing semicolon, as each use below supplies
// it.
#define FANOUT(Function) \
  BENCHMARK(Function)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond)
FANOUT(BM_FanOut_Router);
FANOUT(BM_FanOut_ZeroMQ);
FANOUT(BM_FanOut_StdDeque);
// One iteration already holds all rounds. The figures to read are the p50 and p99 counters, since
// the time shown includes the pauses.
BENCHMARK(BM_WakeUp_Router)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WakeUp_StdDeque)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
