// The spin-then-sleep rule (threads/spin.h) by its window, for work that
// comes back to back or with a gap between rounds: a round trip through two
// threads that each wait as a box's consumer does (spin, then sleep on a
// condition variable), its p50 and p99, and the processor time a round
// costs both threads together. Window 0 never spins: the plain sleep, the
// peer every window is measured against.
//
//   bench/spin_bench --benchmark_filter='Window:50'
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "threads/spin.h"

namespace {

using Clock = std::chrono::steady_clock;

// A one-message box: Put sets it and wakes a sleeping taker.
class cSlot {
 public:
  void Put() {
    Full.store(true, std::memory_order_release);
    if (Sleepers.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard<std::mutex> Lock(Mutex);
      Cond.notify_one();
    }
  }
  void Take(Threads::cSpinner& Spinner) {
    Spinner.SpinThenSleep([this] { return Full.load(std::memory_order_acquire); },
                          [this] {
                            std::unique_lock<std::mutex> Lock(Mutex);
                            Sleepers.fetch_add(1, std::memory_order_seq_cst);
                            Cond.wait(Lock, [this] { return Full.load(std::memory_order_acquire); });
                            Sleepers.fetch_sub(1, std::memory_order_seq_cst);
                          });
    Full.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> Full{false};
  std::atomic<int> Sleepers{0};
  std::mutex Mutex;
  std::condition_variable Cond;
};

double CpuUs() {
  timespec Now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) * 1e6 + static_cast<double>(Now.tv_nsec) / 1e3;
}

void BM_RoundTrip(benchmark::State& State) {
  const std::chrono::microseconds Window(State.range(0)), Gap(State.range(1));
  const long Rounds = Bench::Scaled(Gap.count() == 0 ? 100000 : 20000);
  for (auto _ : State) {
    cSlot Ping, Pong;
    std::vector<double> Trips;
    Trips.reserve(static_cast<size_t>(Rounds));
    std::thread Partner([&] {
      Threads::cSpinner Spinner(Window);
      for (long Index = 0; Index < Rounds; ++Index) {
        Ping.Take(Spinner);
        Pong.Put();
      }
    });
    Threads::cSpinner Spinner(Window);
    const double CpuBefore = CpuUs();
    double Gaps = 0;
    for (long Index = 0; Index < Rounds; ++Index) {
      if (Gap.count() != 0) {
        // Work of the sender's own between rounds: a sleep, as a sender that
        // waits for its next reading does.
        const auto Before = Clock::now();
        std::this_thread::sleep_for(Gap);
        Gaps += std::chrono::duration<double, std::micro>(Clock::now() - Before).count();
      }
      const auto Start = Clock::now();
      Ping.Put();
      Pong.Take(Spinner);
      Trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Start).count());
    }
    const double Cpu = CpuUs() - CpuBefore;
    Partner.join();
    State.counters["p50_us"] = Bench::Percentile(Trips, 0.50);
    State.counters["p99_us"] = Bench::Percentile(Trips, 0.99);
    // What the two threads burn per round beyond the round trip itself.
    State.counters["cpu_us_per_round"] = Cpu / static_cast<double>(Rounds);
    State.counters["gap_us"] = Gaps / static_cast<double>(Rounds);
  }
}

}  // namespace

BENCHMARK(BM_RoundTrip)
    ->ArgNames({"Window", "Gap"})
    ->ArgsProduct({{0, 25, 50, 100}, {0, 30, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

DRAVON_BENCHMARK_MAIN();
