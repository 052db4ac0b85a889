// The conversion formulas written out plainly (separate sin 2phi, sin 4phi,
// sin 6phi, tan and pow), as the reference for the library's evaluation.
#ifndef DRAVON_GEODESY_TESTS_PLAIN_SERIES_H
#define DRAVON_GEODESY_TESTS_PLAIN_SERIES_H

#include <cmath>

namespace Plain {

// Projects latitude and longitude in degrees onto Universal Transverse Mercator northing and
// easting, and back, by truncated power series. Forward and Reverse keep no state, so a round trip
// needs the same a, e2 and ZoneNumber in both calls, and North true exactly when Lat was not
// negative. Arguments are not checked: the series hold only near the zone's central meridian and
// away from the poles.
const double k0 = 0.9996, d2r = 3.14159265 / 180, r2d = 180 / 3.14159265;

inline void Forward(double a, double e2, double Lat, double Ln, int ZoneNumber, double& Northing, double& Easting) {
  double ep2 = e2 / (1 - e2);
  double Phi = Lat * d2r;
  // Central meridian in whole degrees: zone 31 gives 30 * 6 - 180 + 3 = 3, zone 1 gives -177.
  int Lambda0 = (ZoneNumber - 1) * 6 - 180 + 3;
  double N = a / std::sqrt(1 - e2 * std::sin(Phi) * std::sin(Phi));
  double T = std::tan(Phi) * std::tan(Phi);
  double C = ep2 * std::cos(Phi) * std::cos(Phi);
  double A = std::cos(Phi) * (Ln * d2r - Lambda0 * d2r);
  // Arc length along the meridian from the equator to Phi, negative in the south and 0 at Phi = 0.
  double M = a * ((1 - e2 / 4 - 3 * e2 * e2 / 64 - 5 * e2 * e2 * e2 / 256) * Phi -
                  (3 * e2 / 8 + 3 * e2 * e2 / 32 + 45 * e2 * e2 * e2 / 1024) * std::sin(2 * Phi) +
                  (15 * e2 * e2 / 256 + 45 * e2 * e2 * e2 / 1024) * std::sin(4 * Phi) -
                  (35 * e2 * e2 * e2 / 3072) * std::sin(6 * Phi));
  Easting =
      k0 * N *
          (A + (1 - T + C) * std::pow(A, 3) / 6 + (5 - 18 * T + T * T + 72 * C - 58 * ep2) * std::pow(A, 5) / 120) +
      500000.0;
  Northing = k0 * (M + N * std::tan(Phi) *
                           (A * A / 2 + (5 - T + 9 * C + 4 * C * C) * std::pow(A, 4) / 24 +
                            (61 - 58 * T + T * T + 600 * C - 330 * ep2) * std::pow(A, 6) / 720));
  // The offset keeps southern northings positive; latitude 0 counts as north and gets none.
  if (Lat < 0) Northing += 10000000.0;
}

inline void Reverse(double a, double e2, double Northing, double Easting, int ZoneNumber, bool North, double& Lat,
                    double& Lon) {
  double ep2 = e2 / (1 - e2);
  double e1 = (1 - std::sqrt(1 - e2)) / (1 + std::sqrt(1 - e2));
  double x = Easting - 500000.0;
  double y = North ? Northing : Northing - 10000000.0;
  int Lambda0 = (ZoneNumber - 1) * 6 - 180 + 3;
  double M = y / k0;
  double Mu = M / (a * (1 - e2 / 4 - 3 * e2 * e2 / 64 - 5 * e2 * e2 * e2 / 256));
  // Turns the arc angle Mu straight into the latitude on the central meridian that has this
  // northing, without iterating.
  double Phi1 = Mu + (3 * e1 / 2 - 27 * e1 * e1 * e1 / 32) * std::sin(2 * Mu) +
                (21 * e1 * e1 / 16 - 55 * e1 * e1 * e1 * e1 / 32) * std::sin(4 * Mu) +
                (151 * e1 * e1 * e1 / 96) * std::sin(6 * Mu);
  double N1 = a / std::sqrt(1 - e2 * std::sin(Phi1) * std::sin(Phi1));
  double T1 = std::tan(Phi1) * std::tan(Phi1);
  double C1 = ep2 * std::cos(Phi1) * std::cos(Phi1);
  double R1 = a * (1 - e2) / std::pow(1 - e2 * std::sin(Phi1) * std::sin(Phi1), 1.5);
  // On the central meridian x and D are 0, so the result is Phi1 in degrees and Lambda0.
  double D = x / (N1 * k0);
  Lat = (Phi1 - (N1 * std::tan(Phi1) / R1) *
                    (D * D / 2 - (5 + 3 * T1 + 10 * C1 - 4 * C1 * C1 - 9 * ep2) * std::pow(D, 4) / 24 +
                     (61 + 90 * T1 + 298 * C1 + 45 * T1 * T1 - 252 * ep2 - 3 * C1 * C1) * std::pow(D, 6) / 720)) *
        r2d;
  // Lambda0 is already in degrees, so only the series is scaled; dividing by cos(Phi1) undoes the
  // cosine in Forward's A.
  Lon = Lambda0 + r2d *
                      (D - (1 + 2 * T1 + C1) * std::pow(D, 3) / 6 +
                       (5 - 2 * C1 + 28 * T1 - 3 * C1 * C1 + 8 * ep2 + 24 * T1 * T1) * std::pow(D, 5) / 120) /
                      std::cos(Phi1);
}

}  // namespace Plain

#endif
