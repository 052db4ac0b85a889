/*
 * Tests the coordinate conversions with fixed tables, exact special points, invalid input, a
 * second evaluation of the same series and round trips. The Forward helper wraps LLtoUTM and
 * checks the length of the zone text on each call, so every test that uses it also guards the
 * caller's buffer size. Reverse checks feed grid values to UTMtoLL directly. The tests share only
 * constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "geodesy/geodesy.h"
#include "geodesy/tests/plain-series.h"

namespace {

// A row index, so it depends on the order of the library's ellipsoid table.
const int WGS84 = 23;

struct tUTM {
  double Northing, Easting;
  std::string Zone;
};

tUTM Forward(double Lat, double Lon, int Row = WGS84) {
  tUTM Result;
  char Zone[8];
  // The filler holds no NUL, so the length measured below ends at the terminator LLtoUTM wrote.
  // The buffer is larger than the promised 4 bytes, which lets a text that is too long show up as
  // a failed check.
  std::memset(Zone, '#', sizeof(Zone));
  LLtoUTM(Row, Lat, Lon, Result.Northing, Result.Easting, Zone);
  EXPECT_LT(std::strlen(Zone), 4u);  // fits the caller's 4 bytes
  Result.Zone = Zone;
  return Result;
}

}  // namespace

TEST(GeodesyTest, EllipsoidTable) {
  EXPECT_EQ(EllipsoidCount, 24);
  const struct {
    int Index, Id;
    const char* Name;
    double Radius, Ecc;
  } Rows[] = {
      {0, -1, "Placeholder", 0, 0},
      {1, 1, "Airy", 6377563, 0.00667054},
      {4, 4, "Bessel 1841 (Nambia) ", 6377484, 0.006674372},
      {8, 8, "Fischer 1960 (Mercury) ", 6378166, 0.006693422},
      {14, 14, "International", 6378388, 0.00672267},
      {22, 22, "WGS-72", 6378135, 0.006694318},
      {23, 23, "WGS-84", 6378137, 0.00669438},
  };
  for (const auto& Row : Rows) {
    Ellipsoid E = GetEllipsoid(Row.Index);
    EXPECT_EQ(E.Id, Row.Id);
    EXPECT_EQ(E.Name, Row.Name);
    // Exact comparison is fine here: both sides come from the same decimal literals with no
    // arithmetic in between.
    EXPECT_EQ(E.Radius, Row.Radius);
    EXPECT_EQ(E.EccSquared, Row.Ecc);
  }
  for (int Index = 1; Index < EllipsoidCount; ++Index) EXPECT_EQ(GetEllipsoid(Index).Id, Index);
  // One past the end and one before the start both fall back to the placeholder row.
  EXPECT_EQ(GetEllipsoid(24).Id, -1);
  EXPECT_EQ(GetEllipsoid(-1).Id, -1);
}

TEST(GeodesyTest, LetterDesignator) {
  // The largest double below 72: adding 80 rounds it up to 152, which would be band 19, so this
  // case needs the clamp to 18 to give 'W'.
  const double Below72 = std::nextafter(72.0, 0.0), Below0 = -1e-12;
  const struct {
    double Latitude;
    char Letter;
  } Cases[] = {
      {84, 'X'},    {72, 'X'},  {Below72, 'W'}, {64, 'W'},       {63.99, 'V'},
      {56, 'V'},    {48, 'U'},  {40, 'T'},      {32, 'S'},       {24, 'R'},
      {16, 'Q'},    {8, 'P'},   {0, 'N'},       {Below0, 'M'},   {-8, 'M'},
      {-8.01, 'L'}, {-16, 'L'}, {-24, 'K'},     {-32, 'J'},      {-40, 'H'},
      {-48, 'G'},   {-56, 'F'}, {-64, 'E'},     {-72, 'D'},      {-72.5, 'C'},
      {-80, 'C'},   {90, 'Z'},  {84.0001, 'Z'}, {-80.0001, 'Z'}, {std::numeric_limits<double>::quiet_NaN(), 'Z'},
  };
  for (const auto& Case : Cases) EXPECT_EQ(UTMLetterDesignator(Case.Latitude), Case.Letter) << Case.Latitude;
}

TEST(GeodesyTest, Zones) {
  const struct {
    double Lat, Lon;
    const char* Zone;
  } Cases[] = {
      {0, 3, "31N"},        {0, 180, "1N"},    {0, -180, "1N"},  {0, 179.999999, "60N"}, {60, 5, "32V"},
      {64, 5, "31W"},       {55.9, 5, "31U"},  {60, 2.9, "31V"}, {60, 12, "33V"},        {78, 5, "31X"},
      {78, 15, "33X"},      {78, 25, "35X"},   {78, 40, "37X"},  {78, 42, "38X"},        {78, -1, "30X"},
      {84, 5, "31X"},       {84.5, 5, "31Z"},  {45, 9, "32T"},   {-30, 21, "34J"},       {-80, -180, "1C"},
      {10, 360 + 3, "31P"}, {10, -200, "57P"}, {10, -540, "1P"}, {10, 1e9, "17P"},
  };
  // The table sits on the edges of the zone rules, where the lower bound belongs to the zone and
  // the upper does not: at 60 north, 12 east is already 33V. For 1e9 the remainder of 1000000180
  // by 360 is 100, so the longitude is -80 and the zone 17.
  for (const auto& Case : Cases) EXPECT_EQ(Forward(Case.Lat, Case.Lon).Zone, Case.Zone) << Case.Lat << " " << Case.Lon;
}

TEST(GeodesyTest, KnownPoints) {
  tUTM Equator = Forward(0, 3);
  // Exact equality holds because longitude 3 is the central meridian of zone 31 (6 * 31 - 183) and
  // the meridian arc at the equator is 0.
  EXPECT_EQ(Equator.Easting, 500000);
  EXPECT_EQ(Equator.Northing, 0);
  double Lat, Lon;
  UTMtoLL(WGS84, Equator.Northing, Equator.Easting, "31N", Lat, Lon);
  EXPECT_NEAR(Lat, 0, 1e-12);
  EXPECT_NEAR(Lon, 3, 1e-12);

  tUTM Meridian = Forward(45, 9);
  EXPECT_EQ(Meridian.Easting, 500000);
  tUTM South = Forward(-30, 21);
  EXPECT_GT(South.Northing, 0);
  EXPECT_LT(South.Northing, 10000000);

  // The placeholder row: no radius.
  tUTM Placeholder = Forward(45, 10, 0);
  // With radius 0 every length in the series vanishes and only the false easting and northing
  // remain.
  EXPECT_EQ(Placeholder.Easting, 500000);
  EXPECT_EQ(Placeholder.Northing, 0);
  EXPECT_EQ(Forward(-45, 10, 0).Northing, 10000000);
  // Going back divides by the zero radius, so the result cannot be finite.
  UTMtoLL(0, 5000000, 500000, "32T", Lat, Lon);
  EXPECT_FALSE(std::isfinite(Lat));
}

TEST(GeodesyTest, NormalisedLongitudesConvertExactlyAlike) {
  const struct { double Lon, Same; } Cases[] = {{-200, 160}, {180, -180}, {540, 180}, {363, 3}, {-181, 179}, {-360, 0}};
  for (const auto& Case : Cases) {
    // One latitude for each path through the zone rules: southern, regular, the widened 32V and
    // the Svalbard zones.
    for (double Lat : {-45.0, 10.0, 60.0, 78.0}) {
      tUTM A = Forward(Lat, Case.Lon), B = Forward(Lat, Case.Same);
      // Equality is exact, not near: both longitudes must reach the series as the same double. 540
      // and 180, for instance, both become -180.
      EXPECT_EQ(A.Zone, B.Zone) << Case.Lon;
      EXPECT_EQ(A.Easting, B.Easting) << Case.Lon;
      EXPECT_EQ(A.Northing, B.Northing) << Case.Lon;
    }
  }
}

TEST(GeodesyTest, InvalidInputGivesNaNAndAFittingZone) {
  const double Inf = std::numeric_limits<double>::infinity(), NaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int Row;
    double Lat, Lon;
  } Cases[] = {{WGS84, NaN, 10}, {WGS84, 10, NaN}, {WGS84, Inf, 10}, {WGS84, 10, -Inf},
               {24, 10, 10},     {-1, 10, 10},     {1000000, 10, 10}};
  for (const auto& Case : Cases) {
    tUTM Result = Forward(Case.Lat, Case.Lon, Case.Row);
    EXPECT_TRUE(std::isnan(Result.Northing));
    EXPECT_TRUE(std::isnan(Result.Easting));
    EXPECT_EQ(Result.Zone, "0Z");
  }
  // Finite start values, so the first call has to write NaN to both outputs itself to pass.
  double Lat = 1, Lon = 1;
  UTMtoLL(WGS84, NaN, 500000, "33U", Lat, Lon);
  EXPECT_TRUE(std::isnan(Lat) && std::isnan(Lon));
  UTMtoLL(WGS84, 5000000, Inf, "33U", Lat, Lon);
  EXPECT_TRUE(std::isnan(Lat) && std::isnan(Lon));
  UTMtoLL(-5, 5000000, 500000, "33U", Lat, Lon);
  EXPECT_TRUE(std::isnan(Lat) && std::isnan(Lon));
}

TEST(GeodesyTest, ZoneTextReading) {
  // Supplies a northing of about 4983000. Read as southern it has 10000000 taken off and turns
  // negative, so the sign of the latitude shows how the letter was understood.
  tUTM North = Forward(45, 15);
  const struct {
    const char* Zone;
    bool Northern;
    double CentralMeridian;
  } Cases[] = {
      {"33U", true, 15},  {"33u", true, 15}, {"33N", true, 15}, {"33M", false, 15},
      {"34H", false, 21}, {"32", false, 9},  {"32v", true, 9},  {" 33U", true, 15},
      {"+33U", true, 15}, {"U", true, -183}, {"", false, -183}, {"33\x80", false, 15},
  };
  for (const auto& Case : Cases) {
    double Lat, Lon;
    UTMtoLL(WGS84, North.Northing, 500000, Case.Zone, Lat, Lon);
    // An easting of 500000 lies on the central meridian, so the longitude reveals the zone number
    // that was read: "34H" gives 6 * 34 - 183 = 21, and "U", without a number, gives -183.
    EXPECT_NEAR(Lon, Case.CentralMeridian, 1e-9) << Case.Zone;
    EXPECT_EQ(Lat > 0, Case.Northern) << Case.Zone;
  }
}

// The library evaluates the same formulas as the plain form, faster: every
// result within 1 micrometre (and 1e-11 degree back).
TEST(GeodesyTest, AgreesWithThePlainFormulas) {
  // The fixed seed repeats the same points on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 Random(7);
  std::uniform_real_distribution<double> Lat(-80, 84), Lon(-180, 180);
  for (int Index = 0; Index < 20000; ++Index) {
    // Cycles through rows 1 to 23 and leaves out the placeholder, which has no usable inverse.
    int Row = 1 + Index % 23;
    double Latitude = Lat(Random), Longitude = Lon(Random);
    tUTM Fast = Forward(Latitude, Longitude, Row);
    // The plain form is given the library's own zone, so this test compares the series and not the
    // choice of zone. atoi stops at the band letter.
    int ZoneNumber = std::atoi(Fast.Zone.c_str());
    double PlainNorthing, PlainEasting;
    Plain::Forward(GetEllipsoid(Row).Radius, GetEllipsoid(Row).EccSquared, Latitude, Longitude, ZoneNumber,
                   PlainNorthing, PlainEasting);
    ASSERT_NEAR(Fast.Northing, PlainNorthing, 1e-6) << Latitude << " " << Longitude;
    ASSERT_NEAR(Fast.Easting, PlainEasting, 1e-6) << Latitude << " " << Longitude;

    double BackLat, BackLon, PlainLat, PlainLon;
    UTMtoLL(Row, Fast.Northing, Fast.Easting, Fast.Zone.c_str(), BackLat, BackLon);
    // The hemisphere is passed from the latitude here, while UTMtoLL takes it from the letter. The
    // two agree because the latitudes stay within the lettered bands.
    Plain::Reverse(GetEllipsoid(Row).Radius, GetEllipsoid(Row).EccSquared, Fast.Northing, Fast.Easting, ZoneNumber,
                   Latitude >= 0, PlainLat, PlainLon);
    ASSERT_NEAR(BackLat, PlainLat, 1e-11);
    ASSERT_NEAR(BackLon, PlainLon, 1e-11);
  }
}

TEST(GeodesyTest, RoundTripWithinAMicrodegree) {
  for (int Row = 1; Row < EllipsoidCount; ++Row) {
    // Steps of 3.7 and 4.3 degrees do not divide the band and zone widths, so the samples fall at
    // changing distances from the central meridians.
    for (double Latitude = -79.5; Latitude < 84; Latitude += 3.7) {
      for (double Longitude = -179.5; Longitude < 180; Longitude += 4.3) {
        tUTM Grid = Forward(Latitude, Longitude, Row);
        // Skips all of bands V and X, including their zones of regular width.
        if (Grid.Zone.find_first_of("VX") != std::string::npos) continue;  // widened zones: see the oracle test
        double Lat, Lon;
        UTMtoLL(Row, Grid.Northing, Grid.Easting, Grid.Zone.c_str(), Lat, Lon);
        ASSERT_NEAR(Lat, Latitude, 1e-6) << Row << " " << Latitude << " " << Longitude;
        ASSERT_NEAR(Lon, Longitude, 1e-6) << Row << " " << Latitude << " " << Longitude;
      }
    }
  }
}
