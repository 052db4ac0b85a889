// Fan-in throughput: 1, 2, 4, 8 or 16 sender threads, each its own router
// sender, into one box read by one consumer thread; beside ZeroMQ inproc
// PUSH/PULL (one PUSH socket per sender thread, one PULL) and one
// std::deque + std::mutex + std::condition_variable that every sender fills.
// Then the memory a queued message costs: the heap that 100,000 messages of
// 32 bytes waiting in a box take, per message, beside the same messages in a
// std::deque<tMessageData>.
#include <malloc.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "routing/routing.h"

namespace {

using namespace Dravon::Messages;
using Clock = std::chrono::steady_clock;

const std::string Payload(32, 'p');  // 32 bytes of text

std::string SenderName(int Index) { return "sender" + std::to_string(Index); }

void ReportRate(benchmark::State& State, long Deliveries, Clock::duration Elapsed) {
  double Seconds = std::chrono::duration<double>(Elapsed).count();
  State.SetIterationTime(Seconds);
  State.counters["deliveries_per_s"] = static_cast<double>(Deliveries) / Seconds;
  State.counters["ns_per_delivery"] = Seconds * 1e9 / static_cast<double>(Deliveries);
}

void Check(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(What);
}

// Starts Senders threads that each run Send(Index) once all are ready, so
// that thread creation is not timed; returns when all have ended.
template <typename tSend>
void RunSenders(int Senders, tSend Send, Clock::time_point* Start) {
  std::atomic<int> Ready{0};
  std::atomic<bool> Go{false};
  std::vector<std::thread> Threads;
  for (int Index = 0; Index < Senders; ++Index)
    Threads.emplace_back([&, Index] {
      ++Ready;
      while (!Go.load()) std::this_thread::yield();
      Send(Index);
    });
  while (Ready.load() < Senders) std::this_thread::yield();
  *Start = Clock::now();
  Go = true;
  for (auto& Thread : Threads) Thread.join();
}

// One run: Consume(Total) on a reader thread, Send(Index, PerSender) on each
// sender's; the rate is counted from the senders' start to the reader's end.
template <typename tConsume, typename tSend>
void MeasureFanIn(benchmark::State& State, int Senders, tConsume Consume, tSend Send) {
  const long PerSender = Bench::Scaled(4000000, 2000) / Senders;
  const long Total = PerSender * Senders;
  std::thread Consumer([&] { Consume(Total); });
  Clock::time_point Start;
  RunSenders(Senders, [&](int Index) { Send(Index, PerSender); }, &Start);
  Consumer.join();
  ReportRate(State, Total, Clock::now() - Start);
}

// ---- router ----

void BM_FanIn_Router(benchmark::State& State) {
  const int Senders = static_cast<int>(State.range(0));
  for (auto _ : State) {
    cMessagesRouting Router;
    Router.NewSubscriber("sink");
    for (int Index = 0; Index < Senders; ++Index) Router.Subscribe(SenderName(Index), "sink");
    cMessagesBox* Box = nullptr;
    Router.GetMessagesBoxPtr("sink", &Box);
    MeasureFanIn(
        State, Senders,
        [&](long Total) {
          tMessageData Taken;
          size_t Bytes = 0;
          for (long Received = 0; Received < Total;) {
            Box->WaitForMessage();
            while (Box->Take(&Taken)) {
              Bytes += Taken.Message.size();
              ++Received;
            }
          }
          benchmark::DoNotOptimize(Bytes);
        },
        [&](int Index, long Count) {
          const std::string From = SenderName(Index);
          for (long Sent = 0; Sent < Count; ++Sent) Router.SendMessage(tMessageData{From, Payload});
        });
  }
}

// ---- plain std baseline: one deque under one mutex ----

void BM_FanIn_StdDeque(benchmark::State& State) {
  const int Senders = static_cast<int>(State.range(0));
  for (auto _ : State) {
    std::mutex Mutex;
    std::condition_variable Cond;
    std::deque<tMessageData> Messages;
    MeasureFanIn(
        State, Senders,
        [&](long Total) {
          size_t Bytes = 0;
          for (long Received = 0; Received < Total; ++Received) {
            std::unique_lock<std::mutex> Lock(Mutex);
            Cond.wait(Lock, [&] { return !Messages.empty(); });
            Bytes += Messages.front().Message.size();
            Messages.pop_front();
          }
          benchmark::DoNotOptimize(Bytes);
        },
        [&](int Index, long Count) {
          const std::string From = SenderName(Index);
          for (long Sent = 0; Sent < Count; ++Sent) {
            tMessageData Message{From, Payload};
            std::lock_guard<std::mutex> Lock(Mutex);
            Messages.push_back(std::move(Message));
            Cond.notify_one();
          }
        });
  }
}

// ---- ZeroMQ inproc PUSH/PULL ----

void BM_FanIn_ZeroMQ(benchmark::State& State) {
  const int Senders = static_cast<int>(State.range(0));
  const int Unlimited = 0;
  for (auto _ : State) {
    void* Context = zmq_ctx_new();
    void* Puller = zmq_socket(Context, ZMQ_PULL);
    zmq_setsockopt(Puller, ZMQ_RCVHWM, &Unlimited, sizeof(Unlimited));
    Check(zmq_bind(Puller, "inproc://fanin") == 0, "bind");
    std::vector<void*> Pushers;
    for (int Index = 0; Index < Senders; ++Index) {
      void* Socket = zmq_socket(Context, ZMQ_PUSH);
      zmq_setsockopt(Socket, ZMQ_SNDHWM, &Unlimited, sizeof(Unlimited));
      Check(zmq_connect(Socket, "inproc://fanin") == 0, "connect");
      Pushers.push_back(Socket);
    }
    MeasureFanIn(
        State, Senders,
        [&](long Total) {
          char Buffer[256];
          size_t Bytes = 0;
          for (long Received = 0; Received < Total; ++Received) {
            int Length = zmq_recv(Puller, Buffer, sizeof(Buffer), 0);
            if (Length > 0) Bytes += static_cast<size_t>(Length);
          }
          benchmark::DoNotOptimize(Bytes);
        },
        [&](int Index, long Count) {
          // The sender's name travels with each message, as in the router.
          const std::string Frame = SenderName(Index) + Payload;
          for (long Sent = 0; Sent < Count; ++Sent) zmq_send(Pushers[Index], Frame.data(), Frame.size(), 0);
        });
    for (void* Socket : Pushers) zmq_close(Socket);
    zmq_close(Puller);
    zmq_ctx_term(Context);
  }
}

// ---- bytes per queued message ----

size_t HeapInUse() {
  struct mallinfo2 Info = mallinfo2();
  return Info.uordblks + Info.hblkhd;
}

void ReportBytes(benchmark::State& State, size_t Before, size_t After, long Messages) {
  State.counters["bytes_per_message"] =
      static_cast<double>(After > Before ? After - Before : 0) / static_cast<double>(Messages);
}

void BM_QueuedBytes_Box(benchmark::State& State) {
  const long Messages = Bench::Scaled(100000, 1000);
  for (auto _ : State) {
    cMessagesRouting Router;
    Router.NewSubscriber("sink");
    Router.Subscribe("ws:192.168.100.200:54321", "sink");  // a client's name: longer than a short string holds
    const size_t Before = HeapInUse();
    for (long Index = 0; Index < Messages; ++Index)
      Router.SendMessage(tMessageData{"ws:192.168.100.200:54321", Payload});
    ReportBytes(State, Before, HeapInUse(), Messages);
  }
}

void BM_QueuedBytes_StdDeque(benchmark::State& State) {
  const long Messages = Bench::Scaled(100000, 1000);
  for (auto _ : State) {
    std::deque<tMessageData> Queue;
    const size_t Before = HeapInUse();
    for (long Index = 0; Index < Messages; ++Index) Queue.push_back(tMessageData{"ws:192.168.100.200:54321", Payload});
    ReportBytes(State, Before, HeapInUse(), Messages);
  }
}

}  // namespace

#define FANIN(Function)                                                                                  \
  BENCHMARK(Function)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->Repetitions(5)->UseManualTime() \
      ->Unit(benchmark::kMillisecond)
FANIN(BM_FanIn_Router);
FANIN(BM_FanIn_ZeroMQ);
FANIN(BM_FanIn_StdDeque);
BENCHMARK(BM_QueuedBytes_Box)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedBytes_StdDeque)->Iterations(1)->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
