// The GPS plugin: positions from gpsd (which speaks to the receiver) as
// latitude/longitude and UTM grid coordinates, through libgps.
//
//   dravon-server -p gps -f gps.so -a "host=localhost port=2947"
//
// Arguments, key=value separated by spaces, all optional: host=NAME
// (localhost), port=N (2947), device=PATH (only this receiver of gpsd's),
// ellipsoid=NAME|INDEX (WGS-84; a name of the geodesy table, "_" for a
// space as in GRS_1980, or its row index),
// min_interval=MS (0: every fix; else at most one FIX per MS milliseconds of
// the fixes' own time).
//
// Messages from the plugin:
//   FIX <time> <lat> <lon> <alt|-> <2D|3D> <zone> <easting> <northing> <speed|-> <track|-> <eph|->
//       time in UTC (ISO 8601, milliseconds), latitude and longitude in
//       degrees (8 decimals), altitude above mean sea level in metres, the
//       UTM zone, easting and northing in metres (3 decimals) on the chosen
//       ellipsoid, speed over ground in m/s, track in degrees from true
//       north, gpsd's estimate of the horizontal error in metres; "-" where
//       gpsd has no value
//   NOFIX <time>   once when the fix is lost
//   E gpsd lost    once when gpsd goes away (or is not there at the start);
//                  the plugin tries again every second
//   E gpsd back    when it is reached again
//   S connected=<0|1> fixes=<n> last=<time|-> satellites=<used>/<seen> errors=<n>
//                  the answer to "?", to the sender alone; errors counts
//                  gpsd's ERROR reports, reports that cannot be read and
//                  fixes not believed (a mode gpsd does not define, a
//                  position off the earth, a time before 1980, after 2199
//                  or before the last fix's), each also logged (at most
//                  once a second)
//
// Typed channel (a server of plugin interface 5 or later): /<id>/fix, each
// fix as foxglove.LocationFix in JSON (LocationFixJson), for the viewers'
// maps and for bridges: the fix's own time, frame_id the plugin's
// identifier, the altitude above the WGS-84 ellipsoid (0 for a 2D fix), and
// gpsd's error estimates (east, north, up: epx, epy, epv, in metres) squared
// on the covariance's diagonal as an approximation (type 1), or type 0 and
// zeros where gpsd has none.
#include <gps.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "application/utc-text.h"
#include "geodesy/geodesy.h"
#include "loader/plugin-api.h"
#include "loader/plugin-support.h"

namespace {

using namespace Dravon::Plugins;

const int ReconnectIntervalMs = 1000;
// The times a fix may carry: from GPS time's epoch (1980-01-06) to 2200.
const long long EarliestFixMs = 315964800000LL;
const long long LatestFixMs = 7258118400000LL;
const int WaitSliceUs = 100000;  // how long a read waits before the stop flag is looked at

// A fix's time as its lines give it; "-" for none.
std::string FixTimeText(const timespec& Time) {
  if ((Time.tv_sec == 0 && Time.tv_nsec == 0) || Time.tv_sec < 0) return "-";
  return Dravon::UtcText(static_cast<uint64_t>(Time.tv_sec) * 1000000000ull + static_cast<uint64_t>(Time.tv_nsec));
}

std::string Number(double Value, int Decimals) {
  if (!std::isfinite(Value)) return "-";
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%.*f", Decimals, Value);
  return Text;
}

// A number from gpsd for a message, short whatever its size.
std::string Short(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.10g", Value);
  return Text;
}

const char* const LocationFixSchema =
    "{\"$schema\":\"https://json-schema.org/draft/2020-12/schema\",\"title\":\"foxglove.LocationFix\","
    "\"description\":\"A navigation satellite fix for any Global Navigation Satellite System\",\"type\":\"object\","
    "\"properties\":{"
    "\"timestamp\":{\"type\":\"object\",\"title\":\"time\",\"properties\":{\"sec\":{\"type\":\"integer\","
    "\"minimum\":0},\"nsec\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":999999999}},"
    "\"description\":\"Timestamp of the message\"},"
    "\"frame_id\":{\"type\":\"string\",\"description\":\"Frame for the sensor\"},"
    "\"latitude\":{\"type\":\"number\",\"description\":\"Latitude in degrees\"},"
    "\"longitude\":{\"type\":\"number\",\"description\":\"Longitude in degrees\"},"
    "\"altitude\":{\"type\":\"number\",\"description\":\"Altitude in meters\"},"
    "\"position_covariance\":{\"type\":\"array\",\"items\":{\"type\":\"number\"},\"minItems\":9,"
    "\"maxItems\":9,\"description\":\"Position covariance (m^2) defined relative to a tangential plane through the "
    "reported position. The components are East, North, and Up (ENU), in row-major order.\"},"
    "\"position_covariance_type\":{\"title\":\"foxglove.PositionCovarianceType\",\"description\":\"If "
    "`position_covariance` is available, `position_covariance_type` must be set to indicate the type of "
    "covariance.\",\"oneOf\":[{\"title\":\"UNKNOWN\",\"const\":0},{\"title\":\"APPROXIMATED\",\"const\":1},"
    "{\"title\":\"DIAGONAL_KNOWN\",\"const\":2},{\"title\":\"KNOWN\",\"const\":3}]}}}";

// A number as JSON writes it: the shortest text that reads back the same.
std::string JsonNumber(double Value) {
  char Text[32];
  for (int Digits = 15; Digits <= 17; ++Digits) {
    std::snprintf(Text, sizeof(Text), "%.*g", Digits, Value);
    if (std::strtod(Text, nullptr) == Value) break;
  }
  return Text;
}

long long Milliseconds(const timespec& Time) {
  return static_cast<long long>(Time.tv_sec) * 1000 + Time.tv_nsec / 1000000;
}

class cGpsPlugin final : public PluginAPI {
 public:
  explicit cGpsPlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  ~cGpsPlugin() {
    if (Reader.joinable()) {
      Stopping = true;
      Reader.join();
    }
    if (Open) gps_close(&Data);
  }

  const std::string GetPluginName() override { return "gps"; }
  const std::string GetPluginAuthor() override { return "Dravon developers"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }

  // The fix as foxglove.LocationFix (JSON) in the frame Frame.
  static std::string LocationFixJson(const gps_fix_t& Fix, const std::string& Frame) {
    const double East = Fix.epx, North = Fix.epy, Up = Fix.epv;
    const bool Known = std::isfinite(East) && std::isfinite(North);
    const double Altitude = Fix.mode == MODE_3D && std::isfinite(Fix.altHAE) ? Fix.altHAE : 0.0;
    const double Diagonal[3] = {Known ? East * East : 0.0, Known ? North * North : 0.0,
                                Known && std::isfinite(Up) ? Up * Up : 0.0};
    std::string Covariance;
    for (int Index = 0; Index < 9; ++Index)
      Covariance += (Index == 0 ? "" : ",") + JsonNumber(Index % 4 == 0 ? Diagonal[Index / 4] : 0.0);
    return "{\"timestamp\":{\"sec\":" + std::to_string(Fix.time.tv_sec) + ",\"nsec\":" +
           std::to_string(Fix.time.tv_nsec) + "},\"frame_id\":\"" + JsonEscaped(Frame) + "\",\"latitude\":" +
           JsonNumber(Fix.latitude) + ",\"longitude\":" + JsonNumber(Fix.longitude) + ",\"altitude\":" +
           JsonNumber(Altitude) + ",\"position_covariance\":[" + Covariance +
           "],\"position_covariance_type\":" + (Known ? "1" : "0") + "}";
  }

  static std::string JsonEscaped(const std::string& Text) {
    std::string Out;
    for (char Byte : Text) {
      if (Byte == '"' || Byte == '\\') {
        Out += '\\';
        Out += Byte;
      } else if (static_cast<unsigned char>(Byte) < 0x20) {
        char Code[8];
        std::snprintf(Code, sizeof(Code), "\\u%04x", static_cast<unsigned>(Byte));
        Out += Code;
      } else {
        Out += Byte;
      }
    }
    return Out;
  }

  int ProcessArguments(std::string Arguments) override {
    for (const tArgument& Argument : SplitArguments(Arguments)) {
      const std::string &Word = Argument.Word, &Key = Argument.Key, &Value = Argument.Value;
      bool Good = !Value.empty();
      if (!Good) {
      } else if (Key == "host") {
        Host = Value;
      } else if (Key == "port") {
        Good = IsDecimal(Value, 5) && std::stoi(Value) >= 1 && std::stoi(Value) <= 65535;
        Port = Value;
      } else if (Key == "device") {
        Device = Value;
      } else if (Key == "min_interval") {
        Good = IsDecimal(Value, 9);
        if (Good) MinIntervalMs = std::stoll(Value);
      } else if (Key == "ellipsoid") {
        EllipsoidIndex = FindEllipsoid(Value);
        if (EllipsoidIndex < 0) {
          Log(LogLevel_Error, "unknown ellipsoid \"" + Value + "\"; the ellipsoids are " + EllipsoidNames());
          return 2;
        }
      } else {
        Log(LogLevel_Error, "unknown argument \"" + Word +
            "\" (host=NAME port=N device=PATH ellipsoid=NAME|INDEX min_interval=MS)");
        return 1;
      }
      if (!Good) {
        Log(LogLevel_Error, "bad value in \"" + Word + "\"");
        return 1;
      }
    }
    // Its fixes as the viewers' maps read them; an older server carries
    // the FIX lines alone.
    std::string Why;
    FixChannel = AdvertiseChannel("fix", "foxglove.LocationFix", "jsonschema", LocationFixSchema, "json", &Why);
    if (FixChannel == 0 && GetPluginAPIVersion() >= 5) Log(LogLevel_Info, "no typed fix channel: " + Why);
    try {
      Reader = std::thread([this] { Run(); });
    } catch (const std::system_error& Failure) {
      Log(LogLevel_Error, std::string("no reader thread: ") + Failure.what());
      return 4;
    }
    return 0;
  }

  int Main() override {
    tMessageData Message;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Message))
        if (Message.Message == "?") SendMessageTo(Message.From, Counters());
    }
  }

 private:

  // Row 1 to 23 of the geodesy table by index or by name (as the table
  // writes it, letter case aside); -1 when there is none.
  static int FindEllipsoid(const std::string& Wanted) {
    if (IsDecimal(Wanted, 2)) {
      int Index = std::stoi(Wanted);
      return Index >= 1 && Index < EllipsoidCount ? Index : -1;
    }
    std::string Name = Wanted;  // "_" for a space: the arguments are split at spaces
    for (char& C : Name)
      if (C == '_') C = ' ';
    for (int Index = 1; Index < EllipsoidCount; ++Index)
      if (strcasecmp(NameOf(Index).c_str(), Name.c_str()) == 0) return Index;
    return -1;
  }

  // The table's name without the trailing blanks some rows have.
  static std::string NameOf(int Index) {
    std::string Name = GetEllipsoid(Index).Name;
    while (!Name.empty() && Name.back() == ' ') Name.pop_back();
    return Name;
  }

  static std::string EllipsoidNames() {
    std::string Names;
    for (int Index = 1; Index < EllipsoidCount; ++Index)
      Names += (Index > 1 ? ", " : "") + std::to_string(Index) + " " + NameOf(Index);
    return Names;
  }

  std::string Counters() {
    std::lock_guard<std::mutex> Lock(StateMutex);
    return "S connected=" + std::to_string(Connected ? 1 : 0) + " fixes=" + std::to_string(Fixes) + " last=" + Last +
           " satellites=" + std::to_string(Used) + "/" + std::to_string(Seen) + " errors=" + std::to_string(Errors);
  }

  // ---- the reader thread: the only one that touches Data ----

  bool Connect() {
    {
      // libgps looks the protocol up with getprotobyname, which is not
      // thread-safe: instances (of this file, in one server) open in turn.
      static std::mutex OpenMutex;
      std::lock_guard<std::mutex> Lock(OpenMutex);
      if (gps_open(Host.c_str(), Port.c_str(), &Data) != 0) return false;
    }
    Open = true;
    unsigned int Flags = WATCH_ENABLE | WATCH_JSON;
    if (!Device.empty()) Flags |= WATCH_DEVICE;
    if (gps_stream(&Data, Flags, Device.empty() ? nullptr : const_cast<char*>(Device.c_str())) != 0) {
      Disconnect();
      return false;
    }
    return true;
  }

  void Disconnect() {
    if (Open) gps_close(&Data);
    Open = false;
  }

  void SetConnected(bool Up) {
    std::lock_guard<std::mutex> Lock(StateMutex);
    Connected = Up;
  }

  void Run() {
    bool Announced = false;  // "E gpsd lost" said for this absence
    while (!Stopping) {
      if (!Open) {
        if (!Connect()) {
          if (!Announced) SendMessage("E gpsd lost");
          Announced = true;
          for (int Waited = 0; Waited < ReconnectIntervalMs && !Stopping; Waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        SetConnected(true);
        if (Announced) SendMessage("E gpsd back");
        Announced = false;
      }
      // A closed connection reads as waiting data, and then fails to read.
      if (!gps_waiting(&Data, WaitSliceUs)) continue;
      // Cleared first: what is set after the read is what this report said.
      Data.set = 0;
      char Raw[128] = "";
      if (gps_read(&Data, Raw, sizeof Raw) < 0) {
        Disconnect();
        SetConnected(false);
        HadFix = Thinning = false;
        SendMessage("E gpsd lost");
        Announced = true;
        continue;
      }
      if (Data.set & ERROR_SET)
        Complain(std::string("gpsd says: ") + Data.error);
      else if ((Data.set & ~PACKET_SET) == 0)
        Complain(std::string("a report from gpsd that cannot be read: ") + Raw);
      Report();
    }
  }

  // What a report changed: a new fix, the loss of the fix, the sky.
  void Report() {
    if (Data.set & SATELLITE_SET) {
      std::lock_guard<std::mutex> Lock(StateMutex);
      Used = Data.satellites_used;
      Seen = Data.satellites_visible;
    }
    if (!(Data.set & MODE_SET)) return;
    const gps_fix_t& Fix = Data.fix;
    if (Fix.mode < MODE_NOT_SEEN || Fix.mode > MODE_3D) {
      Complain("a fix from gpsd with mode " + std::to_string(Fix.mode) + ", which gpsd does not define: dropped");
      return;
    }
    if (Fix.mode < MODE_2D) {
      if (HadFix) SendMessage("NOFIX " + FixTimeText(Fix.time.tv_sec != 0 ? Fix.time : Now()));
      HadFix = Thinning = false;
      return;
    }
    // A fix without its time (a cycle gpsd reports half) is not reported.
    if (!(Data.set & LATLON_SET) || !std::isfinite(Fix.latitude) || !std::isfinite(Fix.longitude) ||
        (Fix.time.tv_sec == 0 && Fix.time.tv_nsec == 0))
      return;
    if (std::fabs(Fix.latitude) > 90 || std::fabs(Fix.longitude) > 180) {
      Complain("a fix from gpsd off the earth (latitude " + Short(Fix.latitude) + ", longitude " +
               Short(Fix.longitude) + "): dropped");
      return;
    }
    // A time gpsd could not have meant, or one before the last fix's, is not
    // believed; the thinning starts again from the next fix, so that one bad
    // time does not hold back the fixes after it.
    const long long At = Milliseconds(Fix.time);
    const bool Possible = At >= EarliestFixMs && At < LatestFixMs;
    if (!Possible || (Thinning && At < LastFixMs)) {
      Complain(Possible ? "a fix from gpsd dated " + FixTimeText(Fix.time) + ", before the last one: dropped"
                        : std::string("a fix from gpsd dated before 1980 or after 2199: dropped"));
      Thinning = false;
      return;
    }
    if (Thinning && At == LastFixMs) return;  // the same fix reported again
    if (Thinning && MinIntervalMs > 0 && At - LastSentMs < MinIntervalMs) {
      LastFixMs = At;
      return;
    }
    HadFix = Thinning = true;
    LastFixMs = LastSentMs = At;
    double Northing = 0, Easting = 0;
    char Zone[4] = "";
    LLtoUTM(EllipsoidIndex, Fix.latitude, Fix.longitude, Northing, Easting, Zone);
    const bool ThreeD = Fix.mode == MODE_3D;
    const std::string Time = FixTimeText(Fix.time);
    SendMessage("FIX " + Time + " " + Number(Fix.latitude, 8) + " " + Number(Fix.longitude, 8) + " " +
                (ThreeD ? Number(Fix.altMSL, 3) : "-") + " " + (ThreeD ? "3D" : "2D") + " " + Zone + " " +
                Number(Easting, 3) + " " + Number(Northing, 3) + " " + Number(Fix.speed, 3) + " " +
                Number(Fix.track, 3) + " " + Number(Fix.eph, 3));
    if (FixChannel != 0)
      Publish(FixChannel, LocationFixJson(Fix, GetPluginID()),
              static_cast<uint64_t>(Fix.time.tv_sec) * 1000000000ull + static_cast<uint64_t>(Fix.time.tv_nsec));
    std::lock_guard<std::mutex> Lock(StateMutex);
    ++Fixes;
    Last = Time;
  }

  // Logged at most once a second, and counted.
  void Complain(std::string Text) {
    {
      std::lock_guard<std::mutex> Lock(StateMutex);
      ++Errors;
    }
    if (Limit.Pass(&Text)) Log(LogLevel_Warning, Text);
  }

  static timespec Now() {
    timespec Time{};
    clock_gettime(CLOCK_REALTIME, &Time);
    return Time;
  }

  std::string Host = "localhost", Port = "2947", Device;
  int EllipsoidIndex = 23;  // WGS-84
  long long MinIntervalMs = 0;
  uint32_t FixChannel = 0;  // set before the reader starts
  std::thread Reader;
  std::atomic<bool> Stopping{false};

  // Reader thread only.
  gps_data_t Data{};
  bool Open = false;
  bool HadFix = false;
  bool Thinning = false;  // LastFixMs and LastSentMs hold the last fix's times
  long long LastFixMs = 0, LastSentMs = 0;
  cLogLimit Limit;

  std::mutex StateMutex;  // guards what the counters show
  bool Connected = false;
  unsigned long Fixes = 0;
  std::string Last = "-";
  int Used = 0, Seen = 0;
  unsigned long Errors = 0;
};

}  // namespace

DRAVON_PLUGIN(cGpsPlugin)
