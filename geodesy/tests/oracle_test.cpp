// Accuracy against GeographicLib, an independent implementation of the exact
// transverse Mercator projection and of the UTM zone rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "geodesy/geodesy.h"

#if defined(DRAVON_HAVE_GEOGRAPHICLIB)
#include <GeographicLib/MGRS.hpp>
#include <GeographicLib/UTMUPS.hpp>

using GeographicLib::UTMUPS;

namespace {

struct tError {
  double Easting = 0, Northing = 0;
  double Lat, Lon;  // where the larger error was
  void Add(double DE, double DN, double AtLat, double AtLon) {
    if (std::fabs(DE) > Easting || std::fabs(DN) > Northing) {
      Lat = AtLat;
      Lon = AtLon;
    }
    Easting = std::max(Easting, std::fabs(DE));
    Northing = std::max(Northing, std::fabs(DN));
  }
};

}  // namespace

// Standard zones (Norway and Svalbard included) and band letters everywhere.
TEST(GeodesyOracleTest, ZonesAndLettersMatch) {
  int Checked = 0;
  for (double Lat = -80; Lat < 84; Lat += 0.25) {  // 84 and above is UPS there
    for (double Lon = -180; Lon < 180; Lon += 0.25) {
      char Zone[4];
      double N, E;
      LLtoUTM(23, Lat, Lon, N, E, Zone);
      int Expected = UTMUPS::StandardZone(Lat, Lon);
      std::string Mgrs;
      int OracleZone;
      bool North;
      double X, Y;
      UTMUPS::Forward(Lat, Lon, OracleZone, North, X, Y);
      GeographicLib::MGRS::Forward(OracleZone, North, X, Y, Lat, -1, Mgrs);
      char Text[8];
      std::snprintf(Text, sizeof(Text), "%d%c", Expected, Mgrs.back());
      ASSERT_STREQ(Zone, Text) << Lat << " " << Lon;
      ++Checked;
    }
  }
  EXPECT_GT(Checked, 380000);
}

// Every zone, latitudes -80 to 84, points up to 3 degrees either side of the
// central meridian; the widened zones separately, across their whole width.
TEST(GeodesyOracleTest, GridCoordinatesAgree) {
  tError Normal, Widened;
  double RoundTrip = 0;
  for (int ZoneNumber = 1; ZoneNumber <= 60; ++ZoneNumber) {
    double Central = 6 * ZoneNumber - 183;
    for (double Lat = -80; Lat < 84; Lat += 0.5) {
      for (double Offset = -3; Offset <= 3; Offset += 0.25) {
        double Lon = Central + Offset;
        if (Lon >= 180) Lon -= 360;
        char Zone[4];
        double N, E;
        LLtoUTM(23, Lat, Lon, N, E, Zone);
        int Oracle;
        bool North;
        double X, Y;
        UTMUPS::Forward(Lat, Lon, Oracle, North, X, Y);
        ASSERT_EQ(std::atoi(Zone), Oracle);
        bool IsWidened = std::strchr(Zone, 'X') != nullptr || std::strcmp(Zone, "32V") == 0;
        (IsWidened ? Widened : Normal).Add(E - X, N - Y, Lat, Lon);
        if (!IsWidened) {
          double BackLat, BackLon;
          UTMtoLL(23, N, E, Zone, BackLat, BackLon);
          RoundTrip = std::max({RoundTrip, std::fabs(BackLat - Lat), std::fabs(BackLon - Lon)});
        }
      }
    }
  }
  // The widened zones across their width: 32V, then 31X to 37X.
  auto Across = [&](double LatFrom, double LatTo, double LonFrom, double LonTo) {
    for (double Lat = LatFrom; Lat < LatTo; Lat += 0.25)
      for (double Lon = LonFrom; Lon < LonTo; Lon += 0.25) {
        char Zone[4];
        double N, E, X, Y;
        int Oracle;
        bool North;
        LLtoUTM(23, Lat, Lon, N, E, Zone);
        UTMUPS::Forward(Lat, Lon, Oracle, North, X, Y);
        Widened.Add(E - X, N - Y, Lat, Lon);
      }
  };
  Across(56, 64, 3, 12);
  Across(72, 84, 0, 42);
  std::printf("within 3 degrees: easting %.4f m, northing %.4f m (worst at %.2f %.2f)\n", Normal.Easting,
              Normal.Northing, Normal.Lat, Normal.Lon);
  std::printf("widened zones: easting %.4f m, northing %.4f m (worst at %.2f %.2f)\n", Widened.Easting,
              Widened.Northing, Widened.Lat, Widened.Lon);
  std::printf("round trip: %.3g degree\n", RoundTrip);
  // Measured: 0.5 mm and 9.5 mm within 3 degrees, 1.0 mm and 10.1 mm in the
  // widened zones, 1.03e-8 degree back; the bounds sit just above.
  EXPECT_LT(Normal.Easting, 0.001);
  EXPECT_LT(Normal.Northing, 0.011);
  EXPECT_LT(Widened.Easting, 0.002);
  EXPECT_LT(Widened.Northing, 0.012);
  EXPECT_LT(RoundTrip, 2e-8);
}

#else

TEST(GeodesyOracleTest, ZonesAndLettersMatch) { GTEST_SKIP() << "GeographicLib is not available in this build"; }
TEST(GeodesyOracleTest, GridCoordinatesAgree) { GTEST_SKIP() << "GeographicLib is not available in this build"; }

#endif
