// The serial link: frame assembly with decoding, byte by byte and in blocks
// (beside a memchr splitter and a plain push_back loop over the same stream), encoding and
// decoding rates, and the timing of a 10 ms repeat thread (beside
// clock_nanosleep on an absolute schedule).
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "seriallink/seriallink.h"

namespace {

using namespace Robot::SerialCommunication;
using Clock = std::chrono::steady_clock;

// Frames with data of 0 to 255 bytes, a few garbage bytes between some of
// them; 64 MiB for a full run.
const std::string& Stream() {
  // Built by the first caller and then shared, so all the assembly and splitting benchmarks see
  // the same bytes and none rebuilds them in its loop.
  static std::string Bytes = [] {
    std::string Result;
    size_t Size = Bench::Smoke() ? (1u << 16) : (64u << 20);
    // The fixed seed gives the same stream in every run of the program, which keeps results
    // comparable between runs.
    std::mt19937 Random(42);
    const char Classes[][4] = {"DIR", "INF", "SPD", "BAT"};
    // Stops at the first frame that reaches Size, so the stream ends on a whole frame and its
    // garbage, if any, and may be slightly longer than Size.
    while (Result.size() < Size) {
      cMessage Message(Random() % 2 ? Type_ControlMessage : Type_DebugMessage);
      Message.SetClass(Classes[Random() % 4]);
      std::string Data(Random() % 256, 'x');
      // Gives the characters from '0' (48) to 'o' (111), so the data never holds the '\n' on which
      // the splitters below cut.
      for (char& Character : Data) Character = static_cast<char>('0' + Random() % 64);
      Message.SetData(Data);
      Result += Message.ToRAW().GetRAW();
      // Has no '\n' either, so it adds no cut of its own: the splitters see it as the beginning of
      // the following frame.
      if (Random() % 8 == 0) Result += "garbage";
    }
    return Result;
  }();
  return Bytes;
}

void ReportBytes(benchmark::State& State, size_t Bytes) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes));
  // As a rate the counter is bytes per second, and kInvert turns that into seconds per byte. At
  // 1000000000 bytes per second it is 1e-9, shown as 1n, hence the name.
  State.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(State.iterations() * Bytes),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_Assembly_FacadeReceiveByte(benchmark::State& State) {
  const std::string& Bytes = Stream();
  for (auto _ : State) {
    // A new queue and link for each pass, so neither stored messages nor a half-received frame
    // carries over from the pass before.
    cMessagesQueue Queue;
    cSerialCommunication Link(&Queue);
    size_t Received = 0;
    // The comparison adds 1 for each byte that completes a message and 0 for the others.
    for (char Byte : Bytes) Received += Link.ReceiveByte(static_cast<tByte>(Byte)) == ReceiveByte_MessageReceived;
    benchmark::DoNotOptimize(Received);
  }
  ReportBytes(State, Bytes.size());
}

// The same stream in blocks of 4096 bytes, as the serial plugin reads it:
// the same work as the byte path above (decode and store), and with the
// decoded messages collected, as the plugin collects them.
void ReceiveInBlocks(benchmark::State& State, bool Collect) {
  const std::string& Bytes = Stream();
  const auto* Data = reinterpret_cast<const tByte*>(Bytes.data());
  // Lives outside the loops and is cleared before each block, so its memory is reused and the
  // collected messages never exceed one block's worth.
  std::vector<cMessage> Received;
  for (auto _ : State) {
    cMessagesQueue Queue;
    cSerialCommunication Link(&Queue);
    tReceiveCounts Counts;
    // The blocks cut through frames wherever they fall, so Link has to keep an unfinished frame
    // from one call to the next. The last block may be shorter than 4096 bytes.
    for (size_t Start = 0; Start < Bytes.size(); Start += 4096) {
      Received.clear();
      Link.ReceiveBytes(Data + Start, std::min<size_t>(4096, Bytes.size() - Start), &Counts,
                        Collect ? &Received : nullptr);
    }
    benchmark::DoNotOptimize(Counts);
  }
  ReportBytes(State, Bytes.size());
}
void BM_Assembly_FacadeReceiveBytes(benchmark::State& State) { ReceiveInBlocks(State, false); }
void BM_Assembly_FacadeReceiveBytesCollected(benchmark::State& State) { ReceiveInBlocks(State, true); }

void BM_Assembly_AppendRecievedByteAndFromRAW(benchmark::State& State) {
  const std::string& Bytes = Stream();
  for (auto _ : State) {
    // One frame object and one message serve the whole stream. Decoding runs only on the byte that
    // completes a frame, and the next byte goes into the same object.
    cRAWMessage Frame;
    cMessage Message;
    size_t Decoded = 0;
    for (char Byte : Bytes)
      if (Frame.AppendRecievedByte(static_cast<tByte>(Byte)) == AppendRecievedByte_MessageIsCompleted)
        Decoded += Message.FromRAW(Frame) == FromRAW_OK;
    benchmark::DoNotOptimize(Decoded);
  }
  ReportBytes(State, Bytes.size());
}

void BM_Split_Memchr(benchmark::State& State) {
  const std::string& Bytes = Stream();
  for (auto _ : State) {
    size_t Frames = 0;
    const char* Cursor = Bytes.data();
    const char* End = Cursor + Bytes.size();
    // memchr returns null when no '\n' is left, which ends the loop and leaves an unfinished tail
    // uncounted. In "ab\ncd\nef" the cursor moves to 3 and then to 6, and two frames are counted.
    while (const char* Stop = static_cast<const char*>(std::memchr(Cursor, '\n', End - Cursor))) {
      ++Frames;
      Cursor = Stop + 1;
    }
    benchmark::DoNotOptimize(Frames);
  }
  ReportBytes(State, Bytes.size());
}

void BM_Split_PushBackLoop(benchmark::State& State) {
  const std::string& Bytes = Stream();
  for (auto _ : State) {
    std::string Current;
    size_t Frames = 0;
    for (char Byte : Bytes) {
      Current.push_back(Byte);
      if (Byte == '\n') {
        ++Frames;
        // Empties the string but in practice keeps its memory, so after the first long frames
        // push_back rarely has to allocate.
        Current.clear();
      }
    }
    benchmark::DoNotOptimize(Frames);
  }
  ReportBytes(State, Bytes.size());
}

void BM_ToRAWFromRAW(benchmark::State& State) {
  cMessage Message;
  Message.SetClass("DIR");
  Message.SetData(std::string(static_cast<size_t>(State.range(0)), 'd'));
  cMessage Decoded;
  for (auto _ : State) {
    // Encoded anew in each iteration because FromRAW is given the frame to move from. One
    // iteration is thus one encoding and one decoding.
    cRAWMessage Frame = Message.ToRAW();
    benchmark::DoNotOptimize(Decoded.FromRAW(std::move(Frame)));
  }
  State.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}

struct tTiming {
  std::vector<double> Lateness;  // us past the intended instant
  // Average error of the period itself. A schedule that loses 2 us per round shows it here, while
  // single late wake-ups show in Lateness.
  double DriftPerPeriodUs = 0;
};

void ReportTiming(benchmark::State& State, tTiming& Timing) {
  State.counters["late_p50_us"] = Bench::Percentile(Timing.Lateness, 0.5);
  State.counters["late_p99_us"] = Bench::Percentile(Timing.Lateness, 0.99);
  // The last element is the maximum only when the samples are in ascending order, so this line
  // relies on the Percentile calls above having sorted them and must stay below them.
  State.counters["late_max_us"] = Timing.Lateness.empty() ? 0 : Timing.Lateness.back();
  State.counters["drift_per_period_us"] = Timing.DriftPerPeriodUs;
}

// A 10 ms repeat thread; a consumer polls the queue so that the arrival times
// are those of the enqueues, not of a consumer's wake-up.
void BM_Repeat10ms_RepeatThread(benchmark::State& State) {
  const long Periods = Bench::Scaled(500, 10);
  for (auto _ : State) {
    cMessagesQueue Queue;
    cMessage Message;
    Message.SetClass("RPT");
    Message.SetRepeatInterval(FromMiliSeconds(10));
    std::vector<Clock::time_point> Arrivals;
    cRepeatMessageThread Thread(&Queue, Message);
    auto Start = Clock::now();
    Thread.Start();
    cMessage Copy;
    while (static_cast<long>(Arrivals.size()) < Periods)
      if (Queue.GetFirst(&Copy) == GetFirst_OK) Arrivals.push_back(Clock::now());
    // The thread goes on repeating until it is cancelled, so Cancel has to come before Join.
    Thread.Cancel();
    Thread.Join();
    // Against the schedule the first arrival starts (the thread's own start
    // is not visible from here): the k-th arrival is due k periods later.
    tTiming Timing;
    // Arrivals at 0, 10040 and 20010 us give 0, 40 and 10. The first is 0 by definition, and later
    // ones can be negative when the first arrival was itself late.
    for (size_t Index = 0; Index < Arrivals.size(); ++Index)
      Timing.Lateness.push_back(std::chrono::duration<double, std::micro>(Arrivals[Index] - Arrivals.front()).count() -
                                10000.0 * static_cast<double>(Index));
    (void)Start;
    // Periods arrivals enclose one interval fewer, hence the - 1: 500 arrivals that span 4990998
    // us are 998 us over 499 periods, a drift of 2 us each.
    Timing.DriftPerPeriodUs =
        (std::chrono::duration<double, std::micro>(Arrivals.back() - Arrivals.front()).count() -
         10000.0 * static_cast<double>(Periods - 1)) /
        static_cast<double>(Periods - 1);
    ReportTiming(State, Timing);
  }
}

void BM_Repeat10ms_ClockNanosleepAbsolute(benchmark::State& State) {
  const long Periods = Bench::Scaled(500, 10);
  for (auto _ : State) {
    tTiming Timing;
    std::thread Timer([&] {
      timespec Next, First;
      clock_gettime(CLOCK_MONOTONIC, &Next);
      First = Next;
      timespec Now{};
      for (long Index = 0; Index < Periods; ++Index) {
        // The next instant is counted from the last intended one, not from the time of waking, so
        // lateness does not add up.
        Next.tv_nsec += 10000000;
        // Carries into the seconds, since tv_nsec has to stay below 1000000000: 995000000 +
        // 10000000 becomes one more second and 5000000. One carry is enough for a step of 10 ms.
        if (Next.tv_nsec >= 1000000000) {
          Next.tv_nsec -= 1000000000;
          ++Next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &Now);
        // The nanosecond part may be negative and the seconds make up for it: due at 4 s 999990000
        // ns and awake at 5 s 40000 ns gives 1000000 - 999950 = 50 us.
        Timing.Lateness.push_back(static_cast<double>(Now.tv_sec - Next.tv_sec) * 1e6 +
                                  static_cast<double>(Now.tv_nsec - Next.tv_nsec) / 1e3);
      }
      double Total =
          static_cast<double>(Now.tv_sec - First.tv_sec) * 1e6 + static_cast<double>(Now.tv_nsec - First.tv_nsec) / 1e3;
      // Divides by Periods and not by Periods - 1, because First was read one full period before
      // the first wake-up was due.
      Timing.DriftPerPeriodUs = (Total - 10000.0 * Periods) / Periods;
    });
    // The samples are written on the timer's thread, so they are read only after it has ended.
    Timer.join();
    ReportTiming(State, Timing);
  }
}

}  // namespace

BENCHMARK(BM_Assembly_FacadeReceiveByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assembly_FacadeReceiveBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assembly_FacadeReceiveBytesCollected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assembly_AppendRecievedByteAndFromRAW)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Split_Memchr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Split_PushBackLoop)->Unit(benchmark::kMillisecond);
// Data of no bytes, of 16, and of 255, the longest that Stream makes.
BENCHMARK(BM_ToRAWFromRAW)->Arg(0)->Arg(16)->Arg(255);
// One iteration already covers all the periods, about 5 s for 500 of them. The counters carry the
// result.
BENCHMARK(BM_Repeat10ms_RepeatThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repeat10ms_ClockNanosleepAbsolute)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
