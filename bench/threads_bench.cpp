// cCondWait against the standard library: wake-up latency (ping-pong) and
// sleep accuracy (against clock_nanosleep on an absolute schedule).
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "threads/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

// Halves the samples in place, so a 12 us round trip is reported as 6 us one way. The caller's
// vector is changed, so call this once per vector.
void ReportOneWay(benchmark::State& State, std::vector<double>& RoundTrips) {
  for (double& Sample : RoundTrips) Sample /= 2;
  State.counters["p50_us"] = Bench::Percentile(RoundTrips, 0.50);
  State.counters["p99_us"] = Bench::Percentile(RoundTrips, 0.99);
}

void BM_PingPong_CondWait(benchmark::State& State) {
  const long Trips = Bench::Scaled(100000);
  for (auto _ : State) {
    Threads::cCondWait Ping, Pong;
    std::vector<double> RoundTrips;
    RoundTrips.reserve(Trips);
    // Partner holds Ping and Pong by reference and must be joined before they go out of scope.
    // Both threads run the same number of trips, so neither waits for a signal that is not sent.
    std::thread Partner([&] {
      for (long Index = 0; Index < Trips; ++Index) {
        while (!Ping.WaitForSetFlag(0)) {
        }
        Pong.SetFlag();
      }
    });
    for (long Index = 0; Index < Trips; ++Index) {
      auto Start = Clock::now();
      Ping.SetFlag();
      while (!Pong.WaitForSetFlag(0)) {
      }
      RoundTrips.push_back(Us(Clock::now() - Start));
    }
    Partner.join();
    ReportOneWay(State, RoundTrips);
  }
}

// The same ping-pong on std::mutex + std::condition_variable + a flag.
struct cStdFlag {
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Flag = false;
  void Set() {
    std::lock_guard<std::mutex> Lock(Mutex);
    Flag = true;
    Cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> Lock(Mutex);
    // The predicate covers spurious wake-ups and a Set that came before this Wait. Clearing Flag
    // under the same lock uses up the signal, so two Sets in a row would count as one; the strict
    // alternation of the ping-pong rules that out.
    Cond.wait(Lock, [&] { return Flag; });
    Flag = false;
  }
};

void BM_PingPong_StdConditionVariable(benchmark::State& State) {
  const long Trips = Bench::Scaled(100000);
  for (auto _ : State) {
    cStdFlag Ping, Pong;
    std::vector<double> RoundTrips;
    RoundTrips.reserve(Trips);
    std::thread Partner([&] {
      for (long Index = 0; Index < Trips; ++Index) {
        Ping.Wait();
        Pong.Set();
      }
    });
    for (long Index = 0; Index < Trips; ++Index) {
      auto Start = Clock::now();
      Ping.Set();
      Pong.Wait();
      RoundTrips.push_back(Us(Clock::now() - Start));
    }
    Partner.join();
    ReportOneWay(State, RoundTrips);
  }
}

void ReportLateness(benchmark::State& State, std::vector<double>& Lateness) {
  State.counters["late_p50_us"] = Bench::Percentile(Lateness, 0.50);
  State.counters["late_p99_us"] = Bench::Percentile(Lateness, 0.99);
  State.counters["late_max_us"] = Lateness.empty() ? 0 : Lateness.back();
}

void BM_Sleep10ms_CondWait(benchmark::State& State) {
  const long Sleeps = Bench::Scaled(500, 5);
  for (auto _ : State) {
    Threads::cCondWait Wait;
    std::vector<double> Lateness;
    for (long Index = 0; Index < Sleeps; ++Index) {
      auto Start = Clock::now();
      Wait.SleepInMiliSeconds(10);
      // 10000 us is the requested 10 ms. Start is taken afresh for each sleep, so a late wake-up
      // does not count against the next one.
      Lateness.push_back(Us(Clock::now() - Start) - 10000);
    }
    ReportLateness(State, Lateness);
  }
}

void BM_Sleep10ms_ClockNanosleepAbsolute(benchmark::State& State) {
  const long Sleeps = Bench::Scaled(500, 5);
  for (auto _ : State) {
    std::vector<double> Lateness;
    timespec Next;
    clock_gettime(CLOCK_MONOTONIC, &Next);
    for (long Index = 0; Index < Sleeps; ++Index) {
      // The deadline advances from the previous deadline, not from the wake-up, so lateness does
      // not add up. 995000000 + 10000000 carries into tv_sec and leaves 5000000, because tv_nsec
      // must stay below one second.
      Next.tv_nsec += 10000000;
      if (Next.tv_nsec >= 1000000000) {
        Next.tv_nsec -= 1000000000;
        Next.tv_sec += 1;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr);
      timespec Now;
      clock_gettime(CLOCK_MONOTONIC, &Now);
      // The nanosecond part can be negative across a second boundary: from 5 s 999990000 ns to 6 s
      // 40000 ns is 1000000 - 999950 = 50 us.
      Lateness.push_back(static_cast<double>(Now.tv_sec - Next.tv_sec) * 1e6 +
                         static_cast<double>(Now.tv_nsec - Next.tv_nsec) / 1e3);
    }
    ReportLateness(State, Lateness);
  }
}

}  // namespace

// One iteration already holds the whole loop of trips or sleeps. Real time is measured because
// sleeping and the partner's work do not show in the main thread's CPU time.
BENCHMARK(BM_PingPong_CondWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PingPong_StdConditionVariable)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sleep10ms_CondWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sleep10ms_ClockNanosleepAbsolute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

DRAVON_BENCHMARK_MAIN();
