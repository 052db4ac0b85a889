// Shared pieces of the benchmark programs: a --smoke switch that shrinks every
// workload to a token size (CI runs each program that way), and percentiles.
#ifndef DRAVON_BENCH_BENCH_SUPPORT_H
#define DRAVON_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Bench {

inline bool& Smoke() {
  static bool Value = false;
  return Value;
}

// Count for a full run, a small count for a smoke run.
inline long Scaled(long Full, long SmokeCount = 100) { return Smoke() ? std::min(Full, SmokeCount) : Full; }

// The value below which Fraction of the samples lie (sorts Samples).
inline double Percentile(std::vector<double>& Samples, double Fraction) {
  if (Samples.empty()) return 0;
  std::sort(Samples.begin(), Samples.end());
  size_t Index = static_cast<size_t>(Fraction * static_cast<double>(Samples.size() - 1));
  return Samples[Index];
}

inline int Main(int argc, char** argv) {
  int Kept = 1;
  for (int Index = 1; Index < argc; ++Index) {
    if (std::strcmp(argv[Index], "--smoke") == 0)
      Smoke() = true;
    else
      argv[Kept++] = argv[Index];
  }
  argc = Kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace Bench

#define DRAVON_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return Bench::Main(argc, argv); }

#endif
