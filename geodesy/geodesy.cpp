/*
 * Converts latitude and longitude to UTM grid coordinates and back with truncated power series.
 * The ellipsoid table is turned into one row of series constants per ellipsoid during static
 * initialisation, and the conversions only read those rows. Both directions reject a bad index or
 * a non-finite input before touching the table. The forward direction settles the zone first,
 * since the central meridian and the zone text depend on it; the reverse direction gets the
 * meridian and the hemisphere back from that text alone.
 */
#include "geodesy/geodesy.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Built before any caller can run (static initialisation, row order).
const Ellipsoid ellipsoid[EllipsoidCount] = {
    Ellipsoid(-1, "Placeholder", 0, 0),
    Ellipsoid(1, "Airy", 6377563, 0.00667054),
    Ellipsoid(2, "Australian National", 6378160, 0.006694542),
    Ellipsoid(3, "Bessel 1841", 6377397, 0.006674372),
    Ellipsoid(4, "Bessel 1841 (Nambia) ", 6377484, 0.006674372),
    Ellipsoid(5, "Clarke 1866", 6378206, 0.006768658),
    Ellipsoid(6, "Clarke 1880", 6378249, 0.006803511),
    Ellipsoid(7, "Everest", 6377276, 0.006637847),
    Ellipsoid(8, "Fischer 1960 (Mercury) ", 6378166, 0.006693422),
    Ellipsoid(9, "Fischer 1968", 6378150, 0.006693422),
    Ellipsoid(10, "GRS 1967", 6378160, 0.006694605),
    Ellipsoid(11, "GRS 1980", 6378137, 0.00669438),
    Ellipsoid(12, "Helmert 1906", 6378200, 0.006693422),
    Ellipsoid(13, "Hough", 6378270, 0.00672267),
    Ellipsoid(14, "International", 6378388, 0.00672267),
    Ellipsoid(15, "Krassovsky", 6378245, 0.006693422),
    Ellipsoid(16, "Modified Airy", 6377340, 0.00667054),
    Ellipsoid(17, "Modified Everest", 6377304, 0.006637847),
    Ellipsoid(18, "Modified Fischer 1960", 6378155, 0.006693422),
    Ellipsoid(19, "South American 1969", 6378160, 0.006694542),
    Ellipsoid(20, "WGS 60", 6378165, 0.006693422),
    Ellipsoid(21, "WGS 66", 6378145, 0.006694542),
    Ellipsoid(22, "WGS-72", 6378135, 0.006694318),
    Ellipsoid(23, "WGS-84", 6378137, 0.00669438),
};

// Scale on the central meridian: 1000 m on the ground there become 999.6 m on the grid.
const double k0 = 0.9996;
const double FalseEasting = 500000.0;
// Added to southern northings, which would otherwise be negative.
const double FalseNorthingSouth = 10000000.0;
// Both factors use the same shortened pi, so it cancels in a round trip. Change both or neither.
const double deg2rad = 3.14159265 / 180;
const double rad2deg = 180 / 3.14159265;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The per-ellipsoid constants of the series, computed once per row with the
// same expressions the formulas write out.
struct tSeries {
  double a, e2, ep2;
  double M0, M2, M4, M6;  // meridian arc: phi, sin 2phi, sin 4phi, sin 6phi
  double e1;              // footprint latitude
  double F2, F4, F6;      // footprint: sin 2mu, sin 4mu, sin 6mu
  double Inverse1e2;      // 1 / (1 - e2)
  double InverseAk0;      // 1 / (a k0)
  double InverseArc;      // 1 / (a M0)
};

// For the placeholder row the radius is 0, so InverseAk0 and InverseArc become infinite. The
// forward formulas do not use them and stay finite; the reverse ones end in NaN.
tSeries MakeSeries(const Ellipsoid& Row) {
  tSeries S;
  S.a = Row.Radius;
  S.e2 = Row.EccSquared;
  double e4 = S.e2 * S.e2, e6 = e4 * S.e2;
  S.ep2 = S.e2 / (1 - S.e2);
  S.M0 = 1 - S.e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256;
  S.M2 = 3 * S.e2 / 8 + 3 * e4 / 32 + 45 * e6 / 1024;
  S.M4 = 15 * e4 / 256 + 45 * e6 / 1024;
  S.M6 = 35 * e6 / 3072;
  double Root = std::sqrt(1 - S.e2);
  // Roughly e2 / 4: for WGS-84 Root is about 0.996647 and e1 about 0.001679.
  S.e1 = (1 - Root) / (1 + Root);
  double e1 = S.e1, e1_2 = e1 * e1, e1_3 = e1_2 * e1, e1_4 = e1_2 * e1_2;
  S.F2 = 3 * e1 / 2 - 27 * e1_3 / 32;
  S.F4 = 21 * e1_2 / 16 - 55 * e1_4 / 32;
  S.F6 = 151 * e1_3 / 96;
  S.Inverse1e2 = 1 / (1 - S.e2);
  S.InverseAk0 = 1 / (S.a * k0);
  S.InverseArc = 1 / (S.a * S.M0);
  return S;
}

struct tSeriesTable {
  tSeries Rows[EllipsoidCount];
  tSeriesTable() {
    for (int Index = 0; Index < EllipsoidCount; ++Index) Rows[Index] = MakeSeries(ellipsoid[Index]);
  }
};
// Must stay below the ellipsoid table: objects in one source file are initialised in the order of
// their definitions, and the constructor reads every row of that table.
const tSeriesTable Series;

// Row 0 counts as valid, so the placeholder is calculated with and not rejected.
bool ValidIndex(int EllipsoidIndex) { return EllipsoidIndex >= 0 && EllipsoidIndex < EllipsoidCount; }

// "%d%c" for a zone number of 0 to 99, without the cost of a formatter.
void WriteZone(char* Zone, int Number, char Letter) {
  char* Cursor = Zone;
  // No padding: 7 gives "7N" and 33 gives "33N". Two digits, the letter and the NUL fill the
  // caller's 4 bytes exactly, so Number must not exceed 99.
  if (Number >= 10) *Cursor++ = static_cast<char>('0' + Number / 10);
  *Cursor++ = static_cast<char>('0' + Number % 10);
  *Cursor++ = Letter;
  *Cursor = '\0';
}

// The zone number at the start of Zone as strtoul reads it (base 10), and
// the character after it.
void ReadZone(const char* Zone, double* Number, char* Letter) {
  const char* Cursor = Zone;
  unsigned int Value = 0;
  int Digits = 0;
  // Nine digits at most keep Value at or below 999999999, which fits a 32-bit unsigned int. If a
  // tenth digit follows, the text goes to strtoul instead.
  while (Digits < 9 && *Cursor >= '0' && *Cursor <= '9') {
    Value = Value * 10 + static_cast<unsigned int>(*Cursor++ - '0');
    ++Digits;
  }
  if (Digits > 0 && !(*Cursor >= '0' && *Cursor <= '9')) {
    *Number = Value;
    *Letter = *Cursor;
    return;
  }
  // Leading white space, a sign, or a long number: the library's own rules.
  char* End = nullptr;
  // Without any digits strtoul returns 0 and leaves End at the start of Zone, so "U" reads as zone
  // 0 with letter 'U'.
  unsigned long Read = std::strtoul(Zone, &End, 10);
  *Number = static_cast<double>(Read);
  *Letter = *End;
}

}  // namespace

Ellipsoid GetEllipsoid(int EllipsoidIndex) { return ellipsoid[ValidIndex(EllipsoidIndex) ? EllipsoidIndex : 0]; }

char UTMLetterDesignator(double Latitude) {
  if (84 >= Latitude && Latitude >= 72) return 'X';
  static const char Bands[] = "CDEFGHJKLMNPQRSTUVW";  // from -80 up, 8 degrees each
  if (72 > Latitude && Latitude >= -80) {
    // Latitude 48 gives 128 * 0.125 = 16, which is 'U'. NaN never gets here, because it fails both
    // range comparisons.
    int Band = static_cast<int>((Latitude + 80) * 0.125);
    // The sum may round onto a band edge: settle against the exact edges.
    if (Band > 18) Band = 18;
    // Example: -1e-15 + 80 rounds to 80 and picks band 10 ('N'); the latitude is below that band's
    // edge of 0, so it steps back to 9 ('M').
    if (Latitude < -80 + 8 * Band) --Band;
    if (Band < 18 && Latitude >= -80 + 8 * (Band + 1)) ++Band;
    return Bands[Band];
  }
  return 'Z';
}

void LLtoUTM(int EllipsoidIndex, double Latitude, double Longitude, double& Northing, double& Easting, char* Zone) {
  // This has to come before the lookup and the zone arithmetic: a bad index would read outside
  // Rows, and converting NaN to int is undefined.
  if (!ValidIndex(EllipsoidIndex) || !std::isfinite(Latitude) || !std::isfinite(Longitude)) {
    Northing = Easting = NaN;
    WriteZone(Zone, 0, 'Z');
    return;
  }
  const tSeries& S = Series.Rows[EllipsoidIndex];

  double Ln = Longitude + 180;
  if (Ln < 0 || Ln >= 360) {
    // fmod keeps the sign of its argument, hence the correction: -200 gives -20, then 340, and 160
    // once 180 is taken off.
    Ln = std::fmod(Ln, 360.0);
    if (Ln < 0) Ln += 360;
  }
  Ln -= 180;
  if (Ln >= 180) Ln = -180;  // 180 itself, and what rounds up to it

  // Longitude 15 gives 195 / 6 = 32.5, so zone 33. Just below 180 the sum can round to 360 and
  // give 61, which the next line brings back to 60.
  int ZoneNumber = static_cast<int>((Ln + 180) / 6) + 1;
  if (ZoneNumber > 60) ZoneNumber = 60;
  // The exceptions replace the regular number: 60 north, 5 east moves from zone 31 to 32. In the
  // block below, zones 32, 34 and 36 are absorbed by their neighbours, so 78 north, 10 east
  // becomes 33.
  if (Latitude >= 56.0 && Latitude < 64.0 && Ln >= 3.0 && Ln < 12.0) ZoneNumber = 32;
  if (Latitude >= 72.0 && Latitude < 84.0) {
    if (Ln >= 0.0 && Ln < 9.0)
      ZoneNumber = 31;
    else if (Ln >= 9.0 && Ln < 21.0)
      ZoneNumber = 33;
    else if (Ln >= 21.0 && Ln < 33.0)
      ZoneNumber = 35;
    else if (Ln >= 33.0 && Ln < 42.0)
      ZoneNumber = 37;
  }
  int CentralMeridian = 6 * ZoneNumber - 183;
  WriteZone(Zone, ZoneNumber, UTMLetterDesignator(Latitude));

  double Phi = Latitude * deg2rad;
  double SinPhi, CosPhi;
  sincos(Phi, &SinPhi, &CosPhi);
  double TanPhi = SinPhi / CosPhi;
  double N = S.a / std::sqrt(1 - S.e2 * SinPhi * SinPhi);
  double T = TanPhi * TanPhi;
  double C = S.ep2 * CosPhi * CosPhi;
  // Longitude offset from the central meridian in radians, scaled by the cosine of the latitude.
  // On the meridian both products are equal, so A is exactly 0 and the easting exactly 500000.
  double A = CosPhi * (Ln * deg2rad - CentralMeridian * deg2rad);

  // sin 2phi, sin 4phi and sin 6phi from the one sincos.
  double Sin2 = 2 * SinPhi * CosPhi, Cos2 = CosPhi * CosPhi - SinPhi * SinPhi;
  double Sin4 = 2 * Sin2 * Cos2, Cos4 = Cos2 * Cos2 - Sin2 * Sin2;
  double Sin6 = Sin4 * Cos2 + Cos4 * Sin2;
  // Distance along the meridian from the equator, negative in the south.
  double M = S.a * (S.M0 * Phi - S.M2 * Sin2 + S.M4 * Sin4 - S.M6 * Sin6);

  double A2 = A * A, A3 = A2 * A, A4 = A2 * A2, A5 = A4 * A, A6 = A3 * A3;
  // Easting has only odd powers of A and northing only even ones, so points equally far east and
  // west of the meridian mirror each other in easting and share a northing.
  Easting =
      k0 * N * (A + (1 - T + C) * A3 * (1.0 / 6) + (5 - 18 * T + T * T + 72 * C - 58 * S.ep2) * A5 * (1.0 / 120)) +
      FalseEasting;
  Northing = k0 * (M + N * TanPhi *
                           (A2 * 0.5 + (5 - T + 9 * C + 4 * C * C) * A4 * (1.0 / 24) +
                            (61 - 58 * T + T * T + 600 * C - 330 * S.ep2) * A6 * (1.0 / 720)));
  // UTMtoLL undoes this shift by the band letter, so the sign test here and the letters must
  // agree: below 0 is 'M' or earlier.
  if (Latitude < 0) Northing += FalseNorthingSouth;
}

void UTMtoLL(int EllipsoidIndex, double Northing, double Easting, const char* Zone, double& Latitude,
             double& Longitude) {
  if (!ValidIndex(EllipsoidIndex) || !std::isfinite(Northing) || !std::isfinite(Easting)) {
    Latitude = Longitude = NaN;
    return;
  }
  const tSeries& S = Series.Rows[EllipsoidIndex];
  // Kept as a double because the text may hold a number too large for an int.
  double ZoneNumber;
  char Letter;
  ReadZone(Zone, &ZoneNumber, &Letter);

  double x = Easting - FalseEasting;
  // The cast makes bytes from 0x80 up negative, and so southern, whether or not plain char is
  // signed on the platform.
  double y = static_cast<signed char>(Letter) >= 'N' ? Northing : Northing - FalseNorthingSouth;
  double CentralMeridian = 6 * ZoneNumber - 183;

  double M = y / k0;
  double Mu = M * S.InverseArc;
  double SinMu, CosMu;
  sincos(Mu, &SinMu, &CosMu);
  double Sin2 = 2 * SinMu * CosMu, Cos2 = CosMu * CosMu - SinMu * SinMu;
  double Sin4 = 2 * Sin2 * Cos2, Cos4 = Cos2 * Cos2 - Sin2 * Sin2;
  double Sin6 = Sin4 * Cos2 + Cos4 * Sin2;
  // Footprint latitude: the one whose meridian arc has the length M. The rest of the function
  // corrects it for the distance from the central meridian.
  double Phi1 = Mu + S.F2 * Sin2 + S.F4 * Sin4 + S.F6 * Sin6;

  double SinPhi1, CosPhi1;
  sincos(Phi1, &SinPhi1, &CosPhi1);
  double InverseCos = 1 / CosPhi1;
  double TanPhi1 = SinPhi1 * InverseCos;
  double W = 1 - S.e2 * SinPhi1 * SinPhi1;
  double RootW = std::sqrt(W);
  // N1 = a / sqrt(W), R1 = a (1 - e2) / W^1.5, so N1 / R1 = W / (1 - e2).
  double T1 = TanPhi1 * TanPhi1;
  double C1 = S.ep2 * CosPhi1 * CosPhi1;
  double NOverR = W * S.Inverse1e2;
  // x / (N1 k0) without a division. With x = 0, D is 0, so the latitude is Phi1 and the longitude
  // the central meridian.
  double D = x * RootW * S.InverseAk0;

  double D2 = D * D, D3 = D2 * D, D4 = D2 * D2, D5 = D4 * D, D6 = D3 * D3;
  Latitude = (Phi1 - (NOverR * TanPhi1) *
                         (D2 * 0.5 - (5 + 3 * T1 + 10 * C1 - 4 * C1 * C1 - 9 * S.ep2) * D4 * (1.0 / 24) +
                          (61 + 90 * T1 + 298 * C1 + 45 * T1 * T1 - 252 * S.ep2 - 3 * C1 * C1) * D6 * (1.0 / 720))) *
             rad2deg;
  // The sum is not wrapped: a point 4 degrees west of zone 1's meridian (-177) comes back as about
  // -181.
  Longitude =
      CentralMeridian + rad2deg *
                            (D - (1 + 2 * T1 + C1) * D3 * (1.0 / 6) +
                             (5 - 2 * C1 + 28 * T1 - 3 * C1 * C1 + 8 * S.ep2 + 24 * T1 * T1) * D5 * (1.0 / 120)) *
                            InverseCos;
}
