// The GPS plugin against a real gpsd: gpsfake (from Debian's gpsd packages)
// replays an NMEA log written by the test through a gpsd of its own on a
// free port; GeographicLib is the oracle for the UTM values.
#include <GeographicLib/UTMUPS.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "server/host/plugin-host.h"
#include "server/tests/locked-log.h"
#include "server/tests/loopback-peer.h"
#include "server/tests/ports.h"
#include "server/tests/raw-viewer.h"
#include "server/tests/server-process.h"
#include "plugins/gps/tests/gps-fake.h"

using Clock = std::chrono::steady_clock;
using TestSupport::cLineClient;
using TestSupport::cScratchDirectory;
using TestSupport::cServer;
using TestSupport::cGpsFake;

namespace {

const std::string Server = DRAVON_SERVER_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;

// One second of the log: a fix at Longitude (latitude 48.5 N, 500 m), or
// none.
struct tCycle {
  int Second;
  bool Fix;
  double Longitude;
};

std::string Checksummed(const std::string& Body) {
  unsigned char Sum = 0;
  for (char C : Body) Sum ^= static_cast<unsigned char>(C);
  char Tail[8];
  std::snprintf(Tail, sizeof(Tail), "*%02X\r\n", Sum);
  return "$" + Body + Tail;
}

std::string Minutes(double Degrees, int Width) {
  int Whole = static_cast<int>(Degrees);
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%0*d%07.4f", Width, Whole, (Degrees - Whole) * 60);
  return Text;
}

// RMC and GGA per cycle, 12:00:<second> on 21 December 2026.
std::string NmeaLog(const std::vector<tCycle>& Cycles) {
  std::string Log;
  for (const auto& Cycle : Cycles) {
    char Time[32];
    std::snprintf(Time, sizeof(Time), "12%02d%02d.00", Cycle.Second / 60, Cycle.Second % 60);
    if (Cycle.Fix) {
      const std::string Lat = Minutes(48.5, 2) + ",N", Lon = Minutes(Cycle.Longitude, 3) + ",E";
      Log += Checksummed("GPRMC," + std::string(Time) + ",A," + Lat + "," + Lon + ",1.5,90.0,211226,,,A");
      Log += Checksummed("GPGGA," + std::string(Time) + "," + Lat + "," + Lon + ",1,08,0.9,500.0,M,47.0,M,,");
    } else {
      Log += Checksummed("GPRMC," + std::string(Time) + ",V,,,,,,,211226,,,N");
      Log += Checksummed("GPGGA," + std::string(Time) + ",,,,,0,00,,,M,,M,,");
    }
  }
  return Log;
}

// The track, after a minute without a fix (gpsfake starts the log before
// the plugin, which tries every second, has connected): 40 fixes eastward
// across 12 E (the boundary of zones 32 and 33), five seconds without a fix,
// ten fixes more.
const int First = 60;
double LongitudeAt(int Second) { return 11.996 + 0.0002 * (Second - First); }
std::vector<tCycle> Track() {
  std::vector<tCycle> Cycles;
  for (int Second = 0; Second < First; ++Second) Cycles.push_back({Second, false, 0});
  for (int Second = First; Second < First + 40; ++Second) Cycles.push_back({Second, true, LongitudeAt(Second)});
  for (int Second = First + 40; Second < First + 45; ++Second) Cycles.push_back({Second, false, 0});
  for (int Second = First + 45; Second < First + 55; ++Second) Cycles.push_back({Second, true, LongitudeAt(Second)});
  return Cycles;
}

std::string TimeOf(int Second) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "2026-12-21T12:%02d:%02d.000Z", Second / 60, Second % 60);
  return Text;
}


// A stand-in gpsd on a free port, for reports gpsfake cannot make (exact
// speeds and times, errors, garbage): it greets the plugin, answers its
// ?WATCH with a DEVICES report (compact JSON, as libgps needs it), then, once
// released (a client is there to hear them), sends Reports, one line each,
// and keeps the connection until it is destroyed.
class cStandInGpsd final : public TestSupport::cLoopbackPeer {
 public:
  explicit cStandInGpsd(std::vector<std::string> aReports) : Reports(std::move(aReports)) { Start(); }
  ~cStandInGpsd() override { Stop(); }

 private:
  void Say(int Fd, const std::string& Line) {
    const std::string Text = Line + "\n";
    if (write(Fd, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size())) Stopping = true;
  }
  void Serve() override {
    while (!Stopping && !Readable(Listener)) {
    }
    if (Stopping) return;
    int Fd = accept(Listener, nullptr, nullptr);
    Say(Fd, R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})");
    std::string Asked;
    char Buffer[512];
    while (!Stopping && Asked.find("?WATCH") == std::string::npos)
      if (Readable(Fd)) {
        ssize_t Got = read(Fd, Buffer, sizeof(Buffer));
        if (Got <= 0) break;
        Asked.append(Buffer, static_cast<size_t>(Got));
      }
    Say(Fd, R"({"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/ttyS9","activated":"2026-12-21T12:00:00.000Z"}]})");
    while (!Stopping && !Released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& Report : Reports) Say(Fd, Report);
    while (!Stopping)
      if (Readable(Fd) && read(Fd, Buffer, sizeof(Buffer)) <= 0) break;
    close(Fd);
  }
  std::vector<std::string> Reports;
};

std::string Config(unsigned short Port, const std::string& Extra = "") {
  return "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = \"gps\"\nfile = \"" + PluginDir +
         "gps.so\"\nargs = \"port=" + std::to_string(Port) + (Extra.empty() ? "" : " " + Extra) + "\"\n";
}

// The plugin's messages until one matches Until (included) or the time is up.
std::vector<std::string> ReadUntil(cLineClient& Client, const std::string& Until, int TimeoutMs = 20000) {
  std::vector<std::string> Seen;
  auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::string Line;
  while (Clock::now() < Deadline) {
    if (!Client.ReadLine(&Line, 200)) continue;
    if (Line.compare(0, 12, "MESSAGE gps ") != 0) continue;
    Seen.push_back(Line.substr(12));
    if (std::regex_match(Seen.back(), std::regex(Until))) break;
  }
  return Seen;
}

struct tFix {
  std::string Time, Mode, Zone;
  double Latitude, Longitude, Altitude, Easting, Northing;
};

bool ParseFix(const std::string& Text, tFix* Fix) {
  std::istringstream In(Text);
  std::string Kind, Altitude, Speed, Track, Error;
  In >> Kind >> Fix->Time >> Fix->Latitude >> Fix->Longitude >> Altitude >> Fix->Mode >> Fix->Zone >> Fix->Easting >>
      Fix->Northing >> Speed >> Track >> Error;
  if (Kind != "FIX" || !In) return false;
  Fix->Altitude = Altitude == "-" ? NAN : std::stod(Altitude);
  return true;
}

class GpsPluginTest : public ::testing::Test {
 protected:
  cScratchDirectory Scratch;
  unsigned short Port = TestSupport::FreePort();
};

}  // namespace

TEST_F(GpsPluginTest, ArgumentsAndEllipsoids) {
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog(Log, false, Dravon::Server::cLog::Style_Stamped);
  Dravon::Server::cPluginHost Host(HostLog);
  const std::string Names =
      "1 Airy, 2 Australian National, 3 Bessel 1841, 4 Bessel 1841 (Nambia), 5 Clarke 1866, 6 Clarke 1880, 7 "
      "Everest, 8 Fischer 1960 (Mercury), 9 Fischer 1968, 10 GRS 1967, 11 GRS 1980, 12 Helmert 1906, 13 Hough, 14 "
      "International, 15 Krassovsky, 16 Modified Airy, 17 Modified Everest, 18 Modified Fischer 1960, 19 South "
      "American 1969, 20 WGS 60, 21 WGS 66, 22 WGS-72, 23 WGS-84";
  const struct {
    std::string Arguments, Said;
  } Refused[] = {
      {"ellipsoid=Mars", "error: Plugin bad: unknown ellipsoid \"Mars\"; the ellipsoids are " + Names + "\n"},
      {"ellipsoid=24", "error: Plugin bad: unknown ellipsoid \"24\"; the ellipsoids are " + Names + "\n"},
      {"port=0", "error: Plugin bad: bad value in \"port=0\"\n"},
      {"min_interval=soon", "error: Plugin bad: bad value in \"min_interval=soon\"\n"},
      {"baud=9600",
       "error: Plugin bad: unknown argument \"baud=9600\" (host=NAME port=N device=PATH ellipsoid=NAME|INDEX min_interval=MS)\n"},
  };
  for (const auto& Case : Refused) {
    std::string Error;
    const size_t Before = Log.str().size();
    EXPECT_FALSE(Host.LoadPlugin("bad", PluginDir + "gps.so", Case.Arguments, &Error));
    EXPECT_EQ(TestSupport::WithoutTimes(Log.str().substr(Before)), Case.Said);
  }
  std::string Error;
  for (const char* Good : {"ellipsoid=GRS_1980", "ellipsoid=wgs-84", "ellipsoid=11"})
    EXPECT_TRUE(Host.LoadPlugin(std::string("good") + Good[10], PluginDir + "gps.so",
                                std::string(Good) + " port=" + std::to_string(Port), &Error))
        << Good << ": " << Error;
}

// Every fix in order with the log's time and position; UTM within 2 cm of
// GeographicLib, the zone changing at 12 E; NOFIX once in the gap.
TEST_F(GpsPluginTest, FixesInOrderWithTheirUtmAndOneNoFixInTheGap) {
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", Config(Port))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  cGpsFake Gpsd(Scratch.Write("track.nmea", NmeaLog(Track())), Port, true);
  ASSERT_TRUE(Gpsd.Up);
  std::vector<std::string> Seen = ReadUntil(Client, "FIX " + TimeOf(First + 54) + " .*");

  std::vector<std::string> Times, Expected;
  int NoFix = 0;
  size_t NoFixAt = 0;
  for (const auto& Cycle : Track())
    if (Cycle.Fix) Expected.push_back(TimeOf(Cycle.Second));
  for (const auto& Text : Seen) {
    if (Text.compare(0, 6, "NOFIX ") == 0) {
      ++NoFix;
      NoFixAt = Times.size();
      continue;
    }
    tFix Fix;
    if (!ParseFix(Text, &Fix)) continue;
    Times.push_back(Fix.Time);
    const int Second = std::stoi(Fix.Time.substr(14, 2)) * 60 + std::stoi(Fix.Time.substr(17, 2));
    char Longitude[32];
    std::snprintf(Longitude, sizeof(Longitude), "%.8f", LongitudeAt(Second));
    // gpsd learns the order of a cycle's sentences from the first one, which
    // it may report as 2D (before the GGA with the altitude).
    const std::string Start = "FIX " + TimeOf(Second) + " 48.50000000 " + Longitude +
                              (Second == First && Fix.Mode == "2D" ? " - 2D " : " 500.000 3D ");
    EXPECT_EQ(Text.substr(0, Start.size()), Start);
    int Zone = 0;
    bool North = false;
    double Easting = 0, Northing = 0;
    GeographicLib::UTMUPS::Forward(Fix.Latitude, Fix.Longitude, Zone, North, Easting, Northing);
    EXPECT_EQ(Fix.Zone, std::to_string(Zone) + "U") << Text;
    EXPECT_EQ(Fix.Zone, Fix.Longitude < 12.0 ? "32U" : "33U") << Text;
    EXPECT_NEAR(Fix.Easting, Easting, 0.02) << Text;
    EXPECT_NEAR(Fix.Northing, Northing, 0.02) << Text;
  }
  EXPECT_EQ(Times, Expected);
  EXPECT_EQ(NoFix, 1);
  EXPECT_EQ(NoFixAt, 40u);  // after the fortieth fix, before the first after the gap
  Client.Write("TO gps ?\n");
  EXPECT_EQ(ReadUntil(Client, "S .*", 3000).back(),
            "S connected=1 fixes=50 last=" + TimeOf(First + 54) + " satellites=0/0 errors=0");
}

TEST_F(GpsPluginTest, MinIntervalThinsTheFixes) {
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", Config(Port, "min_interval=5000"))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  cGpsFake Gpsd(Scratch.Write("track.nmea", NmeaLog(Track())), Port, true);
  ASSERT_TRUE(Gpsd.Up);
  std::vector<std::string> Times;
  for (const auto& Text : ReadUntil(Client, "FIX " + TimeOf(First + 50) + " .*")) {
    tFix Fix;
    if (ParseFix(Text, &Fix)) Times.push_back(Fix.Time);
  }
  std::vector<std::string> Expected;
  for (int Second : {0, 5, 10, 15, 20, 25, 30, 35, 45, 50}) Expected.push_back(TimeOf(First + Second));
  EXPECT_EQ(Times, Expected);
}

// gpsd absent at the start, then there, then killed and started again: the
// plugin says so once each time and reports fixes again; it stops at once
// while gpsd is away.
TEST_F(GpsPluginTest, GpsdLostAndBack) {
  const std::string Log = Scratch.Write("track.nmea", NmeaLog(Track()));
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", Config(Port))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // "E gpsd lost" goes out when the first attempt fails: before this client
  // came or, on a busy machine, at any time until gpsd is back.
  bool FirstLossSeen = false;
  auto DropFirstLoss = [&](std::vector<std::string> Lines) {
    auto Loss = std::find(Lines.begin(), Lines.end(), "E gpsd lost");
    if (!FirstLossSeen && Loss != Lines.end()) {
      FirstLossSeen = true;
      Lines.erase(Loss);
    }
    return Lines;
  };
  Client.Write("TO gps ?\n");
  EXPECT_EQ(DropFirstLoss(ReadUntil(Client, "S .*", 3000)),
            std::vector<std::string>{"S connected=0 fixes=0 last=- satellites=0/0 errors=0"});
  for (int Round = 0; Round < 2; ++Round) {
    cGpsFake Gpsd(Log, Port, false);
    ASSERT_TRUE(Gpsd.Up);
    // gpsfake (Python) and its gpsd take a while to start on a busy machine.
    std::vector<std::string> Back = ReadUntil(Client, "E gpsd back", 15000);
    if (Round == 0) Back = DropFirstLoss(Back);
    EXPECT_EQ(Back, std::vector<std::string>{"E gpsd back"}) << Round;
    std::vector<std::string> Fixes = ReadUntil(Client, "FIX .*", 15000);
    if (Fixes.empty() || Fixes.back().compare(0, 4, "FIX ") != 0) {
      Robot.Child.WaitForErr("\n(the log so far)", 300);  // what the server logged meanwhile, for the message
      ADD_FAILURE() << "no fix in round " << Round << " after: " << ::testing::PrintToString(Fixes) << "\n"
                    << Gpsd.Said() << "the server said:\n" << Robot.Child.Result().Err;
      return;
    }
    Gpsd.Stop();
    std::vector<std::string> Lost = ReadUntil(Client, "E .*", 15000);
    ASSERT_FALSE(Lost.empty());
    EXPECT_EQ(Lost.back(), "E gpsd lost") << Round;
  }
  auto Stopping = Clock::now();
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - Stopping).count(), 2.0);
}

// Exact values, from reports gpsd might send: each field in its place, the
// milliseconds of the time kept, the time of a report without a fix used for
// NOFIX, and the fix for a live view's map. gpsd's ERROR reports and lines
// that are not reports at all are logged (the first at once, then at most
// once a second) and counted.
TEST_F(GpsPluginTest, ReportsBecomeExactFixesAndErrorsAreCountedAndSaid) {
  cStandInGpsd Gpsd({
      R"({"class":"TPV","device":"/dev/ttyS9","mode":3,"time":"2026-12-21T12:00:01.250Z","lat":48.5,"lon":11.5,"altMSL":500.125,"altHAE":547.625,"speed":1.5,"track":270.25,"eph":3.5,"epx":2.5,"epy":3.0,"epv":6.5})",
      "not a report at all\x1b[2J",
      R"({"class":"ERROR","message":"Unrecognized request"})",
      R"({"class":"TPV","device":"/dev/ttyS9","mode":1,"time":"2026-12-21T12:00:02.750Z"})",
  });
  ASSERT_NE(Gpsd.Port, 0);
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", Config(Gpsd.Port))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // The client is admitted (and hears the plugin) once it has an answer:
  // only then do the reports come.
  EXPECT_EQ(TestSupport::Ask(Client, "PLUGINS"), "PLUGIN gps gps 1 5 running");
  // A live view's map panel hears the fix on /gps/fix, the plugin's own
  // typed channel (channel 3, after /gps and /dravon/log).
  TestSupport::cRawViewer Viewer(Robot.Reported("web"));
  ASSERT_TRUE(Viewer.Upgraded);
  const std::vector<TestSupport::cRawViewer::tFrame> Greeting = Viewer.Read(300);
  ASSERT_EQ(Greeting.size(), 2u);  // serverInfo, advertise
  EXPECT_NE(Greeting[1].Payload.find(R"({"encoding":"json","id":3,"schema":"{\"$schema\")"), std::string::npos)
      << Greeting[1].Payload;
  EXPECT_NE(Greeting[1].Payload.find(R"("schemaEncoding":"jsonschema","schemaName":"foxglove.LocationFix","topic":"/gps/fix"})"),
            std::string::npos)
      << Greeting[1].Payload;
  Viewer.Send(R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":3}]})");
  EXPECT_TRUE(Viewer.Read(200).empty());
  Gpsd.Release();
  std::vector<std::string> Seen = ReadUntil(Client, "NOFIX .*", 10000);
  ASSERT_EQ(Seen.size(), 2u);
  // The grid values against the oracle, within the routine's accuracy; the
  // rest of the line exactly.
  std::vector<std::string> Words;
  std::istringstream Split(Seen[0]);
  for (std::string Word; Split >> Word;) Words.push_back(Word);
  ASSERT_EQ(Words.size(), 12u) << Seen[0];
  double Northing = 0, Easting = 0;
  int Zone = 0;
  bool North = true;
  GeographicLib::UTMUPS::Forward(48.5, 11.5, Zone, North, Easting, Northing);
  EXPECT_NEAR(std::stod(Words[7]), Easting, 0.02);
  EXPECT_NEAR(std::stod(Words[8]), Northing, 0.02);
  Words[7] = Words[8] = "#";
  std::string Fix;
  for (const auto& Word : Words) Fix += (Fix.empty() ? "" : " ") + Word;
  EXPECT_EQ(Fix, "FIX 2026-12-21T12:00:01.250Z 48.50000000 11.50000000 500.125 3D 32U # # 1.500 270.250 3.500");
  EXPECT_EQ(Seen[1], "NOFIX 2026-12-21T12:00:02.750Z");
  const std::vector<TestSupport::cRawViewer::tFrame> Located = Viewer.Read(500);
  ASSERT_EQ(Located.size(), 1u);
  EXPECT_EQ(Located[0].Opcode, 2);
  EXPECT_EQ(Located[0].Payload.substr(0, 5), std::string("\x01\x07\0\0\0", 5));
  EXPECT_EQ(Located[0].Payload.substr(13),
            R"({"timestamp":{"sec":1797854401,"nsec":250000000},"frame_id":"gps","latitude":48.5,"longitude":11.5,)"
            R"("altitude":547.625,"position_covariance":[6.25,0,0,0,9,0,0,0,42.25],"position_covariance_type":1})");
  Client.Write("TO gps ?\n");
  EXPECT_EQ(ReadUntil(Client, "S .*", 3000),
            std::vector<std::string>{"S connected=1 fixes=1 last=2026-12-21T12:00:01.250Z satellites=0/0 errors=2"});
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish().Err;
  EXPECT_NE(Err.find(" warning: Plugin gps: a report from gpsd that cannot be read: not a report at all\\x1b[2J\n"),
            std::string::npos)
      << Err;
  EXPECT_EQ(Err.find("Unrecognized request"), std::string::npos) << Err;  // within the second: held back
}

// A hostile gpsd is not believed: a mode it does not define, a position off
// the earth and a time it could not have meant are dropped and counted; a
// fix dated ahead of the real ones does not hold back those after it (the
// thinning starts again from the next fix).
TEST_F(GpsPluginTest, FixesAHostileGpsdCouldNotHaveMeantAreDroppedAndCounted) {
  auto Tpv = [](const std::string& Mode, const std::string& Time, const std::string& Lat, const std::string& Lon) {
    return R"({"class":"TPV","device":"/dev/ttyS9","mode":)" + Mode + R"(,"time":")" + Time + R"(","lat":)" + Lat +
           R"(,"lon":)" + Lon + "}";
  };
  cStandInGpsd Gpsd({
      Tpv("3", "2026-12-21T12:00:01.000Z", "1000", "5"),
      Tpv("3", "2026-12-21T12:00:01.100Z", "-91", "5"),
      Tpv("2", "2026-12-21T12:00:01.200Z", "10", "1e308"),
      Tpv("99", "2026-12-21T12:00:01.300Z", "48.5", "11.5"),
      Tpv("2", "2037-06-01T00:00:00.000Z", "48.5", "11.5"),
      Tpv("2", "2026-12-21T12:00:03.000Z", "48.5", "11.5"),  // before the last: not believed
      Tpv("2", "2026-12-21T12:00:04.000Z", "48.5", "11.5"),
      Tpv("2", "2026-12-21T12:00:04.200Z", "48.5", "11.5"),  // within min_interval
      Tpv("2", "1899-12-31T00:00:00.000Z", "48.5", "11.5"),
      Tpv("2", "2026-12-21T12:00:04.300Z", "48.5", "11.5"),
      R"({"class":"TPV","device":"/dev/ttyS9","mode":1,"time":"2026-12-21T12:00:05.000Z"})",
  });
  ASSERT_NE(Gpsd.Port, 0);
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", Config(Gpsd.Port, "min_interval=500"))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  EXPECT_EQ(TestSupport::Ask(Client, "PLUGINS"), "PLUGIN gps gps 1 5 running");
  Gpsd.Release();
  std::vector<std::string> Times;
  for (const auto& Line : ReadUntil(Client, "NOFIX .*", 10000)) Times.push_back(Line.substr(0, Line.find(' ', 6)));
  EXPECT_EQ(Times, (std::vector<std::string>{"FIX 2037-06-01T00:00:00.000Z", "FIX 2026-12-21T12:00:04.000Z",
                                             "FIX 2026-12-21T12:00:04.300Z", "NOFIX 2026-12-21T12:00:05.000Z"}));
  Client.Write("TO gps ?\n");
  EXPECT_EQ(ReadUntil(Client, "S .*", 3000),
            std::vector<std::string>{"S connected=1 fixes=3 last=2026-12-21T12:00:04.300Z satellites=0/0 errors=6"});
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish().Err;
  // The first at once; the others within the second are held back.
  EXPECT_NE(Err.find(" warning: Plugin gps: a fix from gpsd off the earth (latitude 1000, longitude 5): dropped\n"),
            std::string::npos)
      << Err;
}
