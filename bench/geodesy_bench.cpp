// LLtoUTM and UTMtoLL per call over random points, beside GeographicLib's
// UTMUPS::Forward/Reverse and PROJ's proj_trans (EPSG:4326 to a UTM zone),
// one point per call and in a batch.
#include <proj.h>
#include <GeographicLib/UTMUPS.hpp>

#include <random>
#include <vector>

#include "bench/bench-support.h"
#include "geodesy/geodesy.h"

namespace {

// One position in both forms, so the forward and reverse runs share the same data. ZoneText comes
// from LLtoUTM; the zone number, hemisphere and metres come from GeographicLib.
struct tPoint {
  double Lat, Lon;
  double Northing, Easting;
  int Zone;
  bool North;
  char ZoneText[4];
};

// The list is built on the first call and then shared. Each benchmark calls this before its timed
// loop, so building it is not measured. The size is fixed at that moment, so the smoke switch must
// be set earlier.
const std::vector<tPoint>& Points() {
  static std::vector<tPoint> List = [] {
    std::vector<tPoint> Result(static_cast<size_t>(Bench::Scaled(1000000, 1000)));
    // The fixed seed gives the same points on each run with the same library, so results can be
    // compared.
    std::mt19937 Random(3);
    std::uniform_real_distribution<double> Lat(-79, 83), Offset(-3, 3);
    for (auto& Point : Result) {
      Point.Lat = Lat(Random);
      Point.Zone = 1 + static_cast<int>(Random() % 60);
      // 6 * Zone - 183 is the central meridian: zone 31 gives 3, and an offset within 3 degrees
      // keeps the longitude between 0 and 6.
      Point.Lon = 6 * Point.Zone - 183 + Offset(Random);
      LLtoUTM(23, Point.Lat, Point.Lon, Point.Northing, Point.Easting, Point.ZoneText);
      // Overwrites the metres from LLtoUTM and also the drawn zone, which may differ near Norway
      // and Svalbard, where the standard zones are irregular. The latitudes stay inside the UTM
      // range, so Zone remains 1 to 60 and can serve as an index.
      GeographicLib::UTMUPS::Forward(Point.Lat, Point.Lon, Point.Zone, Point.North, Point.Easting, Point.Northing);
    }
    return Result;
  }();
  return List;
}

// Call after the timed loop, when the iteration count is final. The inverted rate is time per
// point in seconds: 1,000,000 points in 0.2 s give 2e-7, shown as 200n.
void PerPoint(benchmark::State& State) {
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Points().size()));
  State.counters["ns_per_point"] =
      benchmark::Counter(static_cast<double>(State.iterations() * Points().size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_Forward_LLtoUTM(benchmark::State& State) {
  const auto& List = Points();
  for (auto _ : State) {
    double Sum = 0;
    for (const auto& Point : List) {
      double N, E;
      char Zone[4];
      LLtoUTM(23, Point.Lat, Point.Lon, N, E, Zone);
      Sum += N + E;
    }
    // Using the sum keeps the compiler from dropping conversions whose results nobody reads.
    benchmark::DoNotOptimize(Sum);
  }
  PerPoint(State);
}

void BM_Forward_GeographicLib(benchmark::State& State) {
  const auto& List = Points();
  for (auto _ : State) {
    double Sum = 0;
    for (const auto& Point : List) {
      int Zone;
      bool North;
      double X, Y;
      GeographicLib::UTMUPS::Forward(Point.Lat, Point.Lon, Zone, North, X, Y);
      Sum += X + Y;
    }
    benchmark::DoNotOptimize(Sum);
  }
  PerPoint(State);
}

// PROJ: one transformation per zone, prepared before the timing.
struct cProj {
  PJ_CONTEXT* Context = proj_context_create();
  std::vector<PJ*> Zones;
  cProj() {
    for (int Zone = 1; Zone <= 60; ++Zone) {
      // 32600 + Zone is the EPSG code of a northern WGS 84 zone, such as 32631 for zone 31.
      // Southern points use it too and get negative northings.
      std::string Target = "EPSG:" + std::to_string(32600 + Zone);
      Zones.push_back(proj_create_crs_to_crs(Context, "EPSG:4326", Target.c_str(), nullptr));
    }
  }
  ~cProj() {
    // The transformations were created in Context, so they are destroyed before it.
    for (PJ* P : Zones) proj_destroy(P);
    proj_context_destroy(Context);
  }
};

void BM_Forward_PROJ_PerPoint(benchmark::State& State) {
  cProj Proj;
  const auto& List = Points();
  for (auto _ : State) {
    double Sum = 0;
    for (const auto& Point : List) {
      PJ_COORD In = proj_coord(Point.Lat, Point.Lon, 0, 0);  // EPSG:4326 is latitude first
      PJ_COORD Out = proj_trans(Proj.Zones[Point.Zone - 1], PJ_FWD, In);
      Sum += Out.enu.e + Out.enu.n;
    }
    benchmark::DoNotOptimize(Sum);
  }
  PerPoint(State);
}

void BM_Forward_PROJ_Batch(benchmark::State& State) {
  cProj Proj;
  const auto& List = Points();
  // Points grouped by zone, one proj_trans_array per zone.
  std::vector<std::vector<PJ_COORD>> ByZone(60);
  for (const auto& Point : List) ByZone[Point.Zone - 1].push_back(proj_coord(Point.Lat, Point.Lon, 0, 0));
  for (auto _ : State) {
    State.PauseTiming();
    // proj_trans_array overwrites its input, so each pass needs a fresh copy; otherwise the second
    // would project metres as if they were degrees. The copying is kept out of the timing.
    auto Work = ByZone;
    State.ResumeTiming();
    for (int Zone = 0; Zone < 60; ++Zone)
      proj_trans_array(Proj.Zones[Zone], PJ_FWD, Work[Zone].size(), Work[Zone].data());
    benchmark::DoNotOptimize(Work);
  }
  PerPoint(State);
}

void BM_Reverse_UTMtoLL(benchmark::State& State) {
  const auto& List = Points();
  for (auto _ : State) {
    double Sum = 0;
    for (const auto& Point : List) {
      double Lat, Lon;
      UTMtoLL(23, Point.Northing, Point.Easting, Point.ZoneText, Lat, Lon);
      Sum += Lat + Lon;
    }
    benchmark::DoNotOptimize(Sum);
  }
  PerPoint(State);
}

void BM_Reverse_GeographicLib(benchmark::State& State) {
  const auto& List = Points();
  for (auto _ : State) {
    double Sum = 0;
    for (const auto& Point : List) {
      double Lat, Lon;
      GeographicLib::UTMUPS::Reverse(Point.Zone, Point.North, Point.Easting, Point.Northing, Lat, Lon);
      Sum += Lat + Lon;
    }
    benchmark::DoNotOptimize(Sum);
  }
  PerPoint(State);
}

}  // namespace

// The time shown is for one pass over all points; the cost of a single point is in ns_per_point.
BENCHMARK(BM_Forward_LLtoUTM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward_GeographicLib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward_PROJ_PerPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward_PROJ_Batch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reverse_UTMtoLL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reverse_GeographicLib)->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
