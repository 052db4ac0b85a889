// Geodesy: latitude/longitude to Universal Transverse Mercator grid
// coordinates and back, on one of the reference ellipsoids of a constant
// table (rows 1 to 23; row 0 is a placeholder with zero radius).
//
// Units: latitude and longitude in degrees (north and east positive),
// northing and easting in metres. The zone text is the zone number in
// decimal followed by the latitude band letter ("33U", "1M").
//
// The series are those of the classic UTM formulas (to A^6 / D^6), with pi
// taken as 3.14159265 in both conversion factors. Within 3 degrees of the
// central meridian they agree with an exact transverse Mercator projection
// to about a centimetre; in the widened zones (32V, 31X to 37X) the error
// grows with the distance from the central meridian. A round trip returns
// within 1e-6 degree inside the normal UTM range.
//
// Inputs the formulas do not cover:
// - Longitude is normalised into [-180, 180) first (-200 converts as 160;
//   180 becomes -180), so the zone number is always 1 to 60 and the zone text
//   at most 3 characters plus its NUL: the caller's buffer needs 4 bytes.
// - A non-finite latitude or longitude, or an ellipsoid index outside 0 to
//   23: LLtoUTM writes NaN northing and easting and the zone text "0Z";
//   UTMtoLL writes NaN latitude and longitude.
// - Latitudes outside -80 to 84 get the band letter 'Z'; LLtoUTM still
//   computes northing and easting for them.
// - UTMtoLL does not check the zone text: a missing letter reads as
//   southern, a missing number as zone 0 (central meridian -183).
//
// Concurrency: the functions share only the read-only table and may run on
// any number of threads at once.
#ifndef DRAVON_GEODESY_GEODESY_H
#define DRAVON_GEODESY_GEODESY_H

#include <string>

// One row of the ellipsoid table.
class Ellipsoid {
 public:
  Ellipsoid(int id, std::string name, double radius, double ecc)
      : Id(id), Name(std::move(name)), Radius(radius), EccSquared(ecc) {}

  int Id;  // -1 for the placeholder row, otherwise the row's index
  std::string Name;
  double Radius;      // equatorial radius a (metres)
  double EccSquared;  // first eccentricity squared e^2
};

// Number of rows of the table (indices 0 to 23).
const int EllipsoidCount = 24;
// Row EllipsoidIndex of the table (a copy); the placeholder row for an index
// outside 0 to 23.
Ellipsoid GetEllipsoid(int EllipsoidIndex);

// The latitude band letter: C to X without I and O, 8 degrees each from -80,
// X 12 degrees up to 84 inclusive; 'Z' outside -80 to 84 or for NaN.
char UTMLetterDesignator(double Latitude);

// Degrees to UTM on row EllipsoidIndex; writes the zone text into Zone (at
// least 4 bytes), including the Norway (32V) and Svalbard (31X to 37X) zones.
void LLtoUTM(int EllipsoidIndex, double Latitude, double Longitude, double& Northing, double& Easting, char* Zone);

// UTM on row EllipsoidIndex back to degrees. The zone number is read from the
// start of Zone as strtoul does (base 10); the character after it is the band
// letter: 'N' and above (lower-case letters too) are northern, anything else
// southern.
void UTMtoLL(int EllipsoidIndex, double Northing, double Easting, const char* Zone, double& Latitude,
             double& Longitude);

#endif
