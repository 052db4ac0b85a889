// The ros2 plugin in the real server against a ROS 2 peer on the other DDS
// implementation (fastdds-peer, on Fast DDS, with ROS 2's names): messages
// out in order, commands in and refused, a GPS fix as sensor_msgs/NavSatFix
// field by field, a QoS mismatch said on both sides, a peer that leaves and
// comes back.
//
// No packet leaves the machine: the test program moves itself into a
// network namespace of its own that holds only loopback before any test
// (unshare, as root), and every DDS participant of a test (the plugin's in
// the server, the peer's) is its child; the plugin is told 127.0.0.1 too.
// Where no namespace can be made, every test is skipped with the reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/utc-text.h"
#include "plugins/gps/tests/gps-fake.h"
#include "server/tests/line-client.h"
#include "server/tests/server-process.h"

namespace {

using TestSupport::cLineClient;
using TestSupport::cScratchDirectory;
using TestSupport::cServer;
using tClock = std::chrono::steady_clock;

const std::string Server = DRAVON_SERVER_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;
const std::string TestPluginDir = DRAVON_TEST_PLUGIN_DIR;
const std::string Peer = DRAVON_FASTDDS_PEER;
const std::string SourceDir = DRAVON_SOURCE_DIR;

std::string Slurp(const std::string& Path) {
  std::ifstream In(Path);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
std::string NamespaceFault;  // why there is no namespace of our own ("": there is)

// The peer, driven through its stdin and read on its stdout.
class cPeer {
 public:
  explicit cPeer(int Domain) {
    int In[2], Out[2];
    if (pipe(In) != 0 || pipe(Out) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(In[0], 0);
      dup2(Out[1], 1);
      close(In[1]);
      close(Out[0]);
      execl(Peer.c_str(), Peer.c_str(), std::to_string(Domain).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(In[0]);
    close(Out[1]);
    ToPeer = In[1];
    FromPeer = Out[0];
    Ready = Line(10000) == "ready";
  }
  ~cPeer() { Quit(); }
  void Say(const std::string& Command) {
    const std::string Text = Command + "\n";
    if (write(ToPeer, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size())) ADD_FAILURE() << "peer gone";
  }
  // The next line, or "" when none came in time.
  std::string Line(int TimeoutMs = 5000) {
    const auto Deadline = tClock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      const size_t End = Buffer.find('\n');
      if (End != std::string::npos) {
        std::string Got = Buffer.substr(0, End);
        Buffer.erase(0, End + 1);
        return Got;
      }
      const int Left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - tClock::now()).count());
      if (Left <= 0) return "";
      pollfd Wait{FromPeer, POLLIN, 0};
      if (poll(&Wait, 1, Left) <= 0) continue;
      char Chunk[4096];
      const ssize_t Got = read(FromPeer, Chunk, sizeof(Chunk));
      if (Got <= 0) return "";
      Buffer.append(Chunk, static_cast<size_t>(Got));
    }
  }
  // Lines until one starts with Prefix (which it returns), "" when none
  // came in time; what came before goes into *Before.
  std::string Until(const std::string& Prefix, int TimeoutMs = 10000, std::vector<std::string>* Before = nullptr) {
    const auto Deadline = tClock::now() + std::chrono::milliseconds(TimeoutMs);
    while (tClock::now() < Deadline) {
      const std::string Got = Line(100);
      if (Got.compare(0, Prefix.size(), Prefix) == 0) return Got;
      if (!Got.empty() && Before != nullptr) Before->push_back(Got);
    }
    return "";
  }
  void Quit() {
    if (Pid <= 0) return;
    Say("quit");
    close(ToPeer);
    int Status = 0;
    for (int Try = 0; Try < 100 && waitpid(Pid, &Status, WNOHANG) == 0; ++Try)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(Pid, SIGKILL);
    waitpid(Pid, &Status, 0);
    close(FromPeer);
    Pid = -1;
  }
  bool Ready = false;

 private:
  pid_t Pid = -1;
  int ToPeer = -1, FromPeer = -1;
  std::string Buffer;
};

class Ros2PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceFault.empty()) GTEST_SKIP() << NamespaceFault;
  }
  // A server with echo, where (a typed channel's test plugin) and the
  // bridge, echo and where routed to it.
  std::string Config(int Domain, const std::string& Arguments = "") {
    return Scratch.Write("robot.toml",
                         "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = \"echo\"\nfile = \"" + PluginDir +
                             "example.so\"\n[[plugin]]\nid = \"front-left\"\nfile = \"" + PluginDir +
                             "example.so\"\n[[plugin]]\nid = \"where\"\nfile = \"" + TestPluginDir +
                             "test-typed.so\"\n[[plugin]]\nid = \"ros2\"\nfile = \"" + PluginDir +
                             "ros2.so\"\nargs = \"domain=" + std::to_string(Domain) + " interface=127.0.0.1" +
                             Arguments + "\"\n" + (TestSupport::IsolatedRun() ? "isolate = true\n" : "") +
                             "[[route]]\nfrom = \"echo\"\nto = \"ros2\"\n[[route]]\nfrom = \"front-left\"\nto = \"ros2\"\n");
  }
  // Sends Text until the peer hears it (a reader may match before the
  // writer has matched it): then both sides are matched.
  static bool Through(cLineClient& Client, cPeer& Peer, const std::string& Text) {
    for (int Try = 0; Try < 100; ++Try) {
      Client.Write("SEND " + Text + "\n");
      if (!Peer.Until("string rt/dravon/echo " + Text, 200).empty()) return true;
    }
    return false;
  }
  // The bridge's counters.
  static std::string Counters(cLineClient& Client) {
    Client.Write("TO ros2 ?\n");
    std::string Line;
    while (Client.ReadLine(&Line, 3000))
      if (Line.compare(0, 15, "MESSAGE ros2 S ") == 0) return Line.substr(13);
    return "(nothing)";
  }
  cScratchDirectory Scratch;
};

// What the echo plugin says reaches ROS 2 as std_msgs/String on
// /dravon/echo, every message in order; std_msgs/String on /dravon/<id>/cmd
// reaches plugin <id>, and what may not is refused, counted and logged.
TEST_F(Ros2PluginTest, MessagesOutInOrderAndCommandsIn) {
  cServer Robot(Server, {"-c", Config(11)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cPeer Peer(11);
  ASSERT_TRUE(Peer.Ready);
  Peer.Say("sub-string rt/dravon/echo");
  cLineClient Client(Robot.Port);
  ASSERT_TRUE(Through(Client, Peer, "tag"));
  for (int Index = 0; Index < 50; ++Index) Client.Write("SEND m" + std::to_string(Index) + "\n");
  std::vector<std::string> Heard;
  for (int Index = 0; Index < 50; ++Index) Heard.push_back(Peer.Until("string rt/dravon/echo m"));
  for (int Index = 0; Index < 50; ++Index) EXPECT_EQ(Heard[Index], "string rt/dravon/echo m" + std::to_string(Index));
  // A command: said again until it arrives (the peer's writer matches first).
  std::string Line;
  bool Arrived = false;
  for (int Try = 0; Try < 100 && !Arrived; ++Try) {
    Peer.Say("pub-string rt/dravon/echo/cmd forward speed=0.5");
    while (!Arrived && Client.ReadLine(&Line, 100)) Arrived = Line == "MESSAGE echo forward speed=0.5";
  }
  EXPECT_TRUE(Arrived);
  // An identifier a ROS name cannot hold: its topic has '_', and its commands find it.
  Peer.Say("sub-string rt/dravon/front_left");
  Arrived = false;
  for (int Try = 0; Try < 100 && !Arrived; ++Try) {
    Client.Write("TO front-left hi\n");
    Arrived = !Peer.Until("string rt/dravon/front_left hi", 200).empty();
  }
  EXPECT_TRUE(Arrived);
  Arrived = false;
  for (int Try = 0; Try < 100 && !Arrived; ++Try) {
    Peer.Say("pub-string rt/dravon/front_left/cmd turn");
    while (!Arrived && Client.ReadLine(&Line, 100)) Arrived = Line == "MESSAGE front-left turn";
  }
  EXPECT_TRUE(Arrived);
  // What no client could send: to nobody, then (once the log's limit lets
  // a line through again) two lines in one; each refused, counted, logged.
  auto Refused = [&Client] {
    const std::string Count = Counters(Client);
    const size_t At = Count.find(" refused=");
    return At == std::string::npos ? -1L : std::atol(Count.c_str() + At + 9);
  };
  for (int Try = 0; Try < 50 && Refused() < 1; ++Try) {
    Peer.Say("pub-string rt/dravon/nobody/cmd x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const long Before = Refused();
  EXPECT_GE(Before, 1);
  for (int Try = 0; Try < 50 && Refused() == Before; ++Try) {
    Peer.Say("pub-string rt/dravon/where/cmd a\\nb");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string Count = Counters(Client);
  EXPECT_NE(Count.find(" readers=2 writers=4"), std::string::npos) << Count;  // echo, front_left; four command topics
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish().Err;
  EXPECT_NE(Err.find("warning: Plugin ros2: a command for nobody refused: no plugin nobody\n"), std::string::npos) << Err;
  EXPECT_NE(Err.find("warning: Plugin ros2: a command for where refused: more than one line of at most 4096 bytes"),
            std::string::npos)
      << Err;
}

// A typed channel of foxglove.LocationFix becomes sensor_msgs/NavSatFix on
// /dravon/<id>/fix: every field from the fix.
TEST_F(Ros2PluginTest, AFixBecomesANavSatFixFieldByField) {
  cServer Robot(Server, {"-c", Config(12)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  EXPECT_EQ(TestSupport::Ask(Client, "TO where adv fix foxglove.LocationFix"), "OK");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line, 3000));
  EXPECT_EQ(Line, "MESSAGE where channel 1");
  cPeer Peer(12);
  ASSERT_TRUE(Peer.Ready);
  Peer.Say("sub-fix rt/dravon/where/fix");
  const std::string Fix =
      R"({"timestamp":{"sec":1797854401,"nsec":250000000},"frame_id":"where","latitude":48.5,"longitude":11.5,)"
      R"("altitude":547.625,"position_covariance":[6.25,0,0,0,9,0,0,0,42.25],"position_covariance_type":1})";
  std::string Heard;
  for (int Try = 0; Try < 100 && Heard.empty(); ++Try) {
    Client.Write("TO where pub 1 0 " + Fix + "\n");
    Heard = Peer.Until("fix ", 200);
  }
  EXPECT_EQ(Heard, "fix rt/dravon/where/fix 1797854401 250000000 where 0 1 48.5 11.5 547.625 6.25 0 0 0 9 0 0 0 42.25 1");
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// The GPS plugin's own fixes (gpsfake replaying a track through gpsd): each
// FIX a line client hears is a NavSatFix on /dravon/gps/fix with the fix's
// time as its stamp, the plugin's identifier as its frame, a fix's status
// by GPS, the same latitude and longitude.
TEST_F(Ros2PluginTest, TheGpsPluginsFixesFromGpsfakeAreNavSatFixes) {
#ifdef DRAVON_NO_GPS_FIXES
  GTEST_SKIP() << "this build has no GPS plugin or no gpsfake";
#endif
  const unsigned short Port = TestSupport::FreePort();
  TestSupport::cGpsFake Gpsd(Scratch.Write("track.nmea", Slurp(SourceDir + "examples/gps/track.nmea")), Port, false);
  ASSERT_TRUE(Gpsd.Up) << Gpsd.Said();
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = "
                                                           "\"gps\"\nfile = \"" + PluginDir + "gps.so\"\nargs = \"port=" +
                                                           std::to_string(Port) + "\"\n[[plugin]]\nid = \"ros2\"\nfile = \"" +
                                                           PluginDir + "ros2.so\"\nargs = \"domain=16 interface=127.0.0.1\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cPeer Peer(16);
  ASSERT_TRUE(Peer.Ready);
  Peer.Say("sub-fix rt/dravon/gps/fix");
  cLineClient Client(Robot.Port);
  // The fixes as the line clients hear them, by their time.
  std::map<std::string, std::string> Said;
  std::string Line;
  int Compared = 0;
  const auto Deadline = tClock::now() + std::chrono::seconds(30);
  while (Compared < 3 && tClock::now() < Deadline) {
    while (Client.ReadLine(&Line, 10))
      if (Line.compare(0, 16, "MESSAGE gps FIX ") == 0) Said[Line.substr(16, 24)] = Line.substr(16);
    const std::string Heard = Peer.Until("fix ", 100);
    if (Heard.empty()) continue;
    std::istringstream Words(Heard.substr(4));
    std::string Topic, Frame;
    int64_t Seconds = 0;
    uint64_t Nanoseconds = 0;
    int Status = 0, Service = 0;
    double Latitude = 0, Longitude = 0;
    Words >> Topic >> Seconds >> Nanoseconds >> Frame >> Status >> Service >> Latitude >> Longitude;
    const std::string Time = Dravon::UtcText(static_cast<uint64_t>(Seconds) * 1000000000u + Nanoseconds);
    for (int Try = 0; Try < 100 && Said.count(Time) == 0; ++Try)
      while (Client.ReadLine(&Line, 10))
        if (Line.compare(0, 16, "MESSAGE gps FIX ") == 0) Said[Line.substr(16, 24)] = Line.substr(16);
    ASSERT_EQ(Said.count(Time), 1u) << Heard;
    std::istringstream Fix(Said[Time]);
    std::string FixTime;
    double FixLatitude = 0, FixLongitude = 0;
    Fix >> FixTime >> FixLatitude >> FixLongitude;
    EXPECT_EQ(Topic, "rt/dravon/gps/fix");
    EXPECT_EQ(Frame, "gps");
    EXPECT_EQ(Status, 0);   // a fix
    EXPECT_EQ(Service, 1);  // GPS
    EXPECT_NEAR(Latitude, FixLatitude, 5e-9) << Heard << " / " << Said[Time];
    EXPECT_NEAR(Longitude, FixLongitude, 5e-9) << Heard << " / " << Said[Time];
    ++Compared;
  }
  EXPECT_EQ(Compared, 3) << Gpsd.Said() << Robot.Child.Result().Err;
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// A reliable reader and the bridge's best-effort writer never match: the
// peer is told, and the bridge says and counts it.
TEST_F(Ros2PluginTest, AQosMismatchIsSaidOnBothSides) {
  cServer Robot(Server, {"-c", Config(13, " qos=best_effort")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cPeer Peer(13);
  ASSERT_TRUE(Peer.Ready);
  Peer.Say("sub-string rt/dravon/echo");
  cLineClient Client(Robot.Port);
  std::string Said;
  for (int Try = 0; Try < 50 && Said.empty(); ++Try) {
    Client.Write("SEND hello\n");
    Said = Peer.Until("incompatible ", 200);
  }
  EXPECT_EQ(Said, "incompatible rt/dravon/echo 11");  // 11: reliability
  std::string Count = Counters(Client);
  for (int Try = 0; Try < 50 && Count.find(" incompatible=0 ") != std::string::npos; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Count = Counters(Client);
  }
  EXPECT_EQ(Count.find(" incompatible=0 "), std::string::npos) << Count;
  EXPECT_NE(Count.find(" readers=0 "), std::string::npos) << Count;
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish().Err;
  EXPECT_NE(Err.find("warning: Plugin ros2: a ROS 2 peer on rt/dravon/echo does not match this plugin's QoS "
                     "(reliability): nothing passes between them"),
            std::string::npos)
      << Err;
}

// The robot shows as the ROS 2 node /dravon on ros_discovery_info (what
// "ros2 node list" reads), with the writers and readers it made, said again
// as it makes more; a late peer gets it at once (transient local).
TEST_F(Ros2PluginTest, TheRobotIsANodeOnRosDiscoveryInfo) {
  cServer Robot(Server, {"-c", Config(15)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cPeer Peer(15);
  ASSERT_TRUE(Peer.Ready);
  Peer.Say("sub-discovery");
  EXPECT_EQ(Peer.Until("node "), "node / dravon readers=0 writers=0");
  Peer.Say("sub-string rt/dravon/echo");
  cLineClient Client(Robot.Port);
  // The writer of /dravon/echo, made with the first message, is said
  // (the first messages may go before the peer's reader is matched).
  std::vector<std::string> Before;
  std::string Heard;
  for (int Try = 0; Try < 100 && Heard.empty(); ++Try) {
    Client.Write("SEND tag\n");
    Heard = Peer.Until("string rt/dravon/echo tag", 200, &Before);
  }
  EXPECT_EQ(Heard, "string rt/dravon/echo tag");
  EXPECT_EQ(std::count(Before.begin(), Before.end(), "node / dravon readers=0 writers=1"), 1) << testing::PrintToString(Before);
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// A peer that leaves and comes back hears what is said after it is back.
TEST_F(Ros2PluginTest, APeerThatLeavesAndComesBackHearsAgain) {
  cServer Robot(Server, {"-c", Config(14)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  for (int Round = 0; Round < 2; ++Round) {
    cPeer Peer(14);
    ASSERT_TRUE(Peer.Ready);
    Peer.Say("sub-string rt/dravon/echo");
    EXPECT_TRUE(Through(Client, Peer, "round" + std::to_string(Round))) << Round;
    Peer.Quit();
  }
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

}  // namespace

// Into a network namespace of loopback alone, before any test: the server
// and the peer the tests start inherit it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (unshare(CLONE_NEWNET) != 0)
    NamespaceFault = std::string("no network namespace of its own (unshare: ") + std::strerror(errno) +
                     "; the tests need root): a DDS participant here would reach the network";
  else if (std::system("ip link set lo up") != 0)
    NamespaceFault = "loopback cannot be brought up in the test's network namespace (ip link set lo up)";
  return RUN_ALL_TESTS();
}
