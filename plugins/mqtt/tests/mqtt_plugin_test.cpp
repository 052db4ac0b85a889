// The MQTT plugin against a real Mosquitto broker, started by each test on a
// free loopback port with a configuration of its own and stopped by its
// process id; robots are real dravon-server processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "plugins/mqtt/tests/mqtt-support.h"
#include "server/host/plugin-host.h"
#include "server/tests/locked-log.h"
#include "server/tests/loopback-peer.h"
#include "server/tests/server-process.h"

using Clock = std::chrono::steady_clock;
using TestSupport::cChild;
using TestSupport::cLineClient;
using TestSupport::cScratchDirectory;
using TestSupport::cServer;
using TestSupport::cBroker;
using TestSupport::cMqttClient;
using TestSupport::tReceived;

namespace {

const std::string Server = DRAVON_SERVER_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;

using TestSupport::SleepMs;

double MillisecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// A robot's configuration: plugins as id = "file|args", then routes. The
// bridge says it does not relay, so routes may lead both ways through it
// without a word of the configuration's.
std::string RobotConfig(const std::vector<std::pair<std::string, std::string>>& Plugins,
                        const std::vector<std::pair<std::string, std::string>>& Routes,
                        const std::string& Clients = "all") {
  std::string Text = "[server]\ntcp_port = 0\nudp_port = 0\nclients = \"" + Clients + "\"\n";
  for (const auto& Plugin : Plugins) {
    size_t Bar = Plugin.second.find('|');
    Text += "[[plugin]]\nid = \"" + Plugin.first + "\"\nfile = \"" + PluginDir + Plugin.second.substr(0, Bar) +
            "\"\nargs = \"" + (Bar == std::string::npos ? "" : Plugin.second.substr(Bar + 1)) + "\"\n";
  }
  for (const auto& Route : Routes) Text += "[[route]]\nfrom = \"" + Route.first + "\"\nto = \"" + Route.second + "\"\n";
  return Text;
}

std::string Bridge(const std::string& Robot, unsigned short Port, const std::string& Extra = "") {
  return "mqtt.so|robot=" + Robot + " broker=127.0.0.1:" + std::to_string(Port) + (Extra.empty() ? "" : " " + Extra);
}

// Reads lines until one matches Pattern; that line, or "" after the time-out.
std::string WaitForLine(cLineClient& Client, const std::string& Pattern, int TimeoutMs = 5000) {
  auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::string Line;
  while (Clock::now() < Deadline)
    if (Client.ReadLine(&Line, 100) && std::regex_match(Line, std::regex(Pattern))) return Line;
  return "";
}

// Asks the bridge for its counters until they match Pattern (they follow
// the network thread); the last answer.
std::string CountersWhen(cLineClient& Client, const std::string& Bridge, const std::string& Pattern,
                         int TimeoutMs = 10000) {
  auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::string Last;
  do {
    Client.Write("TO " + Bridge + " ?\n");
    std::string Line = WaitForLine(Client, "MESSAGE " + Bridge + " S .*", 2000);
    if (!Line.empty()) Last = Line.substr(std::string("MESSAGE " + Bridge + " ").size());
    if (std::regex_match(Last, std::regex(Pattern))) break;
    SleepMs(50);
  } while (Clock::now() < Deadline);
  return Last;
}

// The numbers From to To, as text.
std::vector<std::string> Numbers(int From, int To) {
  std::vector<std::string> Result;
  for (int Number = From; Number <= To; ++Number) Result.push_back(std::to_string(Number));
  return Result;
}

// The payloads in the order of their first appearance; *Duplicates counts
// the others (at QoS 1 a message whose acknowledgement was lost may come
// twice).
std::vector<std::string> FirstAppearances(const std::vector<std::string>& Payloads, int* Duplicates) {
  std::vector<std::string> First;
  std::set<std::string> Seen;
  *Duplicates = 0;
  for (const auto& Payload : Payloads)
    if (Seen.insert(Payload).second)
      First.push_back(Payload);
    else
      ++*Duplicates;
  return First;
}

// A byte proxy on a free loopback port in front of the broker. The first
// connection is held (what the bridge sends waits in the proxy) until
// Release; then the broker's first answer, the acknowledgement of the
// connection, is passed on and the connection is reset at once, so that the
// bridge learns in one look that it is connected and that the connection is
// gone, and hands its messages to a dead socket. Later connections pass
// through untouched.
class cResettingProxy final : public TestSupport::cLoopbackPeer {
 public:
  explicit cResettingProxy(unsigned short aBrokerPort) : BrokerPort(aBrokerPort) { Start(); }
  ~cResettingProxy() override { Stop(); }

 private:
  void Serve() override {
    bool First = true;
    while (!Stopping) {
      if (!Readable(Listener)) continue;
      int Bridge = accept(Listener, nullptr, nullptr);
      int Broker = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in Address = TestSupport::LoopbackAddress(BrokerPort);
      std::string Held;
      char Buffer[4096];
      while (First && !Stopping && !Released)
        if (Readable(Bridge)) {
          ssize_t Got = read(Bridge, Buffer, sizeof(Buffer));
          if (Got > 0) Held.append(Buffer, static_cast<size_t>(Got));
        }
      if (connect(Broker, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
          write(Broker, Held.data(), Held.size()) == static_cast<ssize_t>(Held.size())) {
        if (First) {
          bool Answered = false;
          for (int Look = 0; Look < 100 && !Answered; ++Look) Answered = Readable(Broker);
          ssize_t Got = Answered ? read(Broker, Buffer, sizeof(Buffer)) : 0;
          if (Got > 0 && write(Bridge, Buffer, static_cast<size_t>(Got)) == Got) {
            linger Reset{1, 0};
            setsockopt(Bridge, SOL_SOCKET, SO_LINGER, &Reset, sizeof(Reset));
          }
        } else {
          Pass(Bridge, Broker);
        }
      }
      First = false;
      close(Bridge);
      close(Broker);
    }
  }
  // Copies both ways until one side ends.
  void Pass(int Bridge, int Broker) {
    char Buffer[4096];
    pollfd Fds[2] = {{Bridge, POLLIN, 0}, {Broker, POLLIN, 0}};
    while (!Stopping) {
      if (poll(Fds, 2, 50) <= 0) continue;
      for (int Side = 0; Side < 2; ++Side) {
        if (Fds[Side].revents == 0) continue;
        ssize_t Got = read(Fds[Side].fd, Buffer, sizeof(Buffer));
        if (Got <= 0 || write(Fds[1 - Side].fd, Buffer, static_cast<size_t>(Got)) != Got) return;
      }
    }
  }

  unsigned short BrokerPort;
};

class MqttPluginTest : public ::testing::Test {
 protected:
  cScratchDirectory Scratch;
};

}  // namespace

TEST_F(MqttPluginTest, ArgumentsAreChecked) {
  const std::string Secret = Scratch.Write("open-password", "secret\n", 0644);
  struct {
    std::string Arguments, Said;
  } Cases[] = {
      {"broker=localhost", "no robot given"},
      {"robot=r1", "no broker given"},
      {"robot=r1 broker=localhost:0", "bad broker port in \"broker=localhost:0\""},
      {"robot=r1 broker=:1883", "no broker host in \"broker=:1883\""},
      {"robot=r1 broker=a:1883,,b", "no broker host in \"broker=a:1883,,b\""},
      {"robot=r1 broker=a,b:x", "bad broker port in \"broker=a,b:x\""},
      {"robot=a/b broker=localhost", "bad value in \"robot=a/b\""},
      {"robot=r1 broker=localhost qos=2", "bad value in \"qos=2\""},
      {"robot=r1 broker=localhost queue=0", "bad value in \"queue=0\""},
      {"robot=r1 broker=localhost forward=r2,+", "bad value in \"forward=r2,+\""},
      {"robot=r1 broker=localhost colour=red", "unknown argument \"colour=red\""},
      {"robot=r1 broker=localhost certfile=c.pem keyfile=k.pem", "certfile and keyfile go together, and need cafile"},
      {"robot=r1 broker=localhost password_file=" + Secret, "password_file needs username"},
      {"robot=r1 broker=localhost username=u password_file=" + Secret,
       "password file " + Secret + " has mode 0644: make it 0600 or stricter (chmod 600 " + Secret + ")"},
  };
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog(Log, false, Dravon::Server::cLog::Style_Stamped);
  Dravon::Server::cPluginHost Host(HostLog);
  for (const auto& Case : Cases) {
    std::string Error;
    const size_t Before = Log.str().size();
    EXPECT_FALSE(Host.LoadPlugin("bad", PluginDir + "mqtt.so", Case.Arguments, &Error)) << Case.Arguments;
    std::string Said = TestSupport::WithoutTimes(Log.str().substr(Before));
    Said = Said.substr(0, Said.find('\n'));
    EXPECT_EQ(Said.substr(0, Said.find(" (robot=")), "error: Plugin bad: " + Case.Said) << Case.Arguments;
  }
}

// In and out through the broker, at either quality of service: a payload on
// in/<anything> reaches the plugins the bridge is routed to, in/to/<id> one
// plugin alone, and what is routed to the bridge comes out under the
// sender's escaped identifier (every separator and wildcard, one at the very
// end too). A retained command, stored before the robot came, is not run.
TEST_F(MqttPluginTest, MessagesGoInAndOutThroughTheBroker) {
  for (const std::string Qos : {"qos=1", "qos=0"}) {
    SCOPED_TRACE(Qos);
    cBroker Mosquitto(Scratch);
    ASSERT_EQ(Mosquitto.Failure, "");
    cMqttClient Ground(Mosquitto.Port);
    ASSERT_TRUE(Ground.Subscribe("dravon/r1/out/#"));
    Ground.Publish("dravon/r1/in/x", "stale command", 1, true);
    cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                       {"odd/id#1+", "example.so"},
                                                                       {"mqtt", Bridge("r1", Mosquitto.Port, Qos)}},
                                                                      {{"echo", "mqtt"}, {"mqtt", "echo"}, {"odd/id#1+", "mqtt"}}))});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    cLineClient Client(Robot.Port);
    ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .*"), "");

    Ground.Publish("dravon/r1/in/x", "hello robot");
    Ground.WaitFor(1);
    Ground.Publish("dravon/r1/in/to/odd%2Fid%231%2B", "only you");
    Ground.WaitFor(2);
    EXPECT_EQ(Ground.Payloads("dravon/r1/out/echo"), std::vector<std::string>{"hello robot"});
    EXPECT_EQ(Ground.Payloads("dravon/r1/out/odd%2Fid%231%2B"), std::vector<std::string>{"only you"});
    EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=2 .*"),
              "S connected=1 published=2 received=2 queued=0 dropped=0 reconnects=0 refused=0");
    EXPECT_EQ(Ground.WaitFor(2, 0).size(), 2u);  // "?" is answered, not published
    // From the broker: a command for no plugin is answered on error/ and
    // counted; "?" to the bridge is answered on counters/, not published.
    ASSERT_TRUE(Ground.Subscribe("dravon/r1/counters"));
    ASSERT_TRUE(Ground.Subscribe("dravon/r1/error"));
    Ground.Publish("dravon/r1/in/to/nobody", "hello");
    Ground.WaitFor(3);
    Ground.Publish("dravon/r1/in/to/mqtt", "?");
    Ground.WaitFor(4);
    EXPECT_EQ(Ground.Payloads("dravon/r1/error"), std::vector<std::string>{"ERROR no plugin nobody"});
    EXPECT_EQ(Ground.Payloads("dravon/r1/counters"),
              std::vector<std::string>{"S connected=1 published=2 received=4 queued=0 dropped=0 reconnects=0 refused=1"});
    EXPECT_EQ(Ground.WaitFor(5, 300).size(), 4u);
  }
}

// What a hostile peer on the broker sends is refused and counted: a topic
// that would forge a log line is written out, a payload longer than a
// client's line never enters the router (it would cut every client that
// hears the bridge), and what comes after it goes through.
TEST_F(MqttPluginTest, HostileTopicsAndPayloadsAreRefusedAndCounted) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  cMqttClient Ground(Mosquitto.Port);
  ASSERT_TRUE(Ground.Subscribe("dravon/r1/error"));
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"mqtt", Bridge("r1", Mosquitto.Port)}}, {}))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .*"), "");
  Ground.Publish("dravon/r1/in/to/%00%0aerror: forged log line", "x");
  Ground.Publish("dravon/r1/in/cmd", std::string(8 * 1024 * 1024, 'A'));
  Ground.Publish("dravon/r1/in/cmd", "after");
  EXPECT_EQ(WaitForLine(Client, "MESSAGE .*"), "MESSAGE mqtt after");
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 .*"),
            "S connected=1 published=0 received=3 queued=0 dropped=0 reconnects=0 refused=2");
  Ground.WaitFor(2);
  EXPECT_EQ(Ground.Payloads("dravon/r1/error"),
            (std::vector<std::string>{"ERROR no plugin %00%0Aerror: forged log line",
                                      "ERROR too long: 8388608 bytes (at most 65536)"}));
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish().Err;
  EXPECT_NE(Err.find("warning: Plugin mqtt: no plugin %00%0Aerror: forged log line for a command from the broker\n"),
            std::string::npos)
      << Err;
  EXPECT_EQ(Err.find("\nerror: forged"), std::string::npos) << Err;
  EXPECT_EQ(Err.find("AAAA"), std::string::npos);
}

// Two robots and a ground station on one broker: r1 forwards to r2, whose
// bridge hands the message to its own plugins.
TEST_F(MqttPluginTest, OneRobotReachesAnotherThroughForward) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  cMqttClient Ground(Mosquitto.Port);
  ASSERT_TRUE(Ground.Subscribe("dravon/+/out/#"));
  ASSERT_TRUE(Ground.Subscribe("dravon/r2/in/#"));
  cServer R1(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"talk", "example.so"},
                                                                  {"mqtt", Bridge("r1", Mosquitto.Port, "forward=r2")}},
                                                                 {{"talk", "mqtt"}}))});
  cServer R2(Server, {"-c", Scratch.Write("r2.toml", RobotConfig({{"mqtt", Bridge("r2", Mosquitto.Port)},
                                                                  {"listen", "example.so"}},
                                                                 {{"mqtt", "listen"}}))});
  ASSERT_NE(R1.Port, 0) << R1.Child.Result().Err;
  ASSERT_NE(R2.Port, 0) << R2.Child.Result().Err;
  cLineClient One(R1.Port), Two(R2.Port);
  ASSERT_NE(CountersWhen(One, "mqtt", "S connected=1 .*"), "");
  ASSERT_NE(CountersWhen(Two, "mqtt", "S connected=1 .*"), "");
  One.Write("TO talk over to r2\n");
  EXPECT_EQ(WaitForLine(Two, "MESSAGE listen .*"), "MESSAGE listen over to r2");
  Ground.WaitFor(2);
  EXPECT_EQ(Ground.Payloads("dravon/r1/out/talk"), std::vector<std::string>{"over to r2"});
  EXPECT_EQ(Ground.Payloads("dravon/r2/in/from/r1/talk"), std::vector<std::string>{"over to r2"});
}

// The broker goes away in the middle of 1,000 numbered messages and comes
// back on the same port: every message arrives, in order, at a subscriber
// with a persistent session. At QoS 1 a message whose acknowledgement was
// lost may come twice (the library sends it again), never out of order.
TEST_F(MqttPluginTest, ABrokerRestartLosesNothingAndKeepsTheOrder) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  cMqttClient Ground(Mosquitto.Port, "ground", false);
  ASSERT_TRUE(Ground.Subscribe("dravon/r1/out/echo"));
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                     {"mqtt", Bridge("r1", Mosquitto.Port)}},
                                                                    {{"echo", "mqtt"}}, "none"))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .*"), "");
  auto SendNumbers = [&](int From, int To) {
    std::string Lines;
    for (int Number = From; Number <= To; ++Number) Lines += "TO echo " + std::to_string(Number) + "\n";
    Client.Write(Lines);
  };
  SendNumbers(1, 400);
  SleepMs(20);
  Mosquitto.Stop();
  SendNumbers(401, 1000);
  SleepMs(300);
  Mosquitto.Start();
  ASSERT_EQ(Mosquitto.Failure, "");

  std::vector<std::string> FirstSeen;
  int Duplicates = 0;
  auto Deadline = Clock::now() + std::chrono::seconds(30);
  while (FirstSeen.size() < 1000 && Clock::now() < Deadline) {
    FirstSeen = FirstAppearances(Ground.Payloads("dravon/r1/out/echo"), &Duplicates);
    SleepMs(50);
  }
  EXPECT_EQ(FirstSeen, Numbers(1, 1000));
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=1000 .*"),
            "S connected=1 published=1000 received=0 queued=0 dropped=0 reconnects=1 refused=0");
  RecordProperty("duplicates", Duplicates);
}

// The connection is reset just as the bridge learns that it is connected:
// the messages it then hands to the library cannot be written, yet at QoS 1
// the library has stored them and sends them after the reconnection. None
// counts as dropped; each counts as published once its acknowledgement
// comes, and all arrive in order.
TEST_F(MqttPluginTest, MessagesHandedOverAsTheConnectionIsResetAreKept) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  cMqttClient Ground(Mosquitto.Port);
  ASSERT_TRUE(Ground.Subscribe("dravon/r1/out/echo"));
  cResettingProxy Proxy(Mosquitto.Port);
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                     {"mqtt", Bridge("r1", Proxy.Port)}},
                                                                    {{"echo", "mqtt"}}, "none"))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  std::string Lines;
  for (const auto& Number : Numbers(1, 100)) Lines += "TO echo " + Number + "\n";
  Client.Write(Lines);
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=0 published=0 received=0 queued=100 .*"),
            "S connected=0 published=0 received=0 queued=100 dropped=0 reconnects=0 refused=0");
  Proxy.Release();
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=100 .*"),
            "S connected=1 published=100 received=0 queued=0 dropped=0 reconnects=1 refused=0");
  Ground.WaitFor(100);
  int Duplicates = 0;
  EXPECT_EQ(FirstAppearances(Ground.Payloads("dravon/r1/out/echo"), &Duplicates), Numbers(1, 100));
}

// While the broker is away the bridge keeps the newest `queue` messages,
// counts the others as dropped, and publishes what it kept once the broker
// is back.
TEST_F(MqttPluginTest, AQueueLimitKeepsTheNewestWhileTheBrokerIsAway) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  {
    cMqttClient Ground(Mosquitto.Port, "ground", false);  // a session the broker keeps
    ASSERT_TRUE(Ground.Subscribe("dravon/r1/out/echo"));
    ASSERT_TRUE(Ground.Subscribe("dravon/r2/in/#"));
  }
  Mosquitto.Stop();
  // The limit counts messages, however many topics forward gives each.
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                     {"mqtt", Bridge("r1", Mosquitto.Port, "queue=5 forward=r2")}},
                                                                    {{"echo", "mqtt"}}, "none"))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  for (int Number = 1; Number <= 8; ++Number) Client.Write("TO echo " + std::to_string(Number) + "\n");
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S .* dropped=3 .*"),
            "S connected=0 published=0 received=0 queued=5 dropped=3 reconnects=0 refused=0");
  Mosquitto.Start();
  ASSERT_EQ(Mosquitto.Failure, "");
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=10 .*"),
            "S connected=1 published=10 received=0 queued=0 dropped=3 reconnects=0 refused=0");
  cMqttClient Ground(Mosquitto.Port, "ground", false);
  Ground.WaitFor(10);
  const std::vector<std::string> Newest{"4", "5", "6", "7", "8"};
  EXPECT_EQ(Ground.Payloads("dravon/r1/out/echo"), Newest);
  EXPECT_EQ(Ground.Payloads("dravon/r2/in/from/r1/echo"), Newest);
}

// The retained status: "online" while connected; "offline" from the broker's
// will when the server is killed, and from the bridge itself on a clean stop.
TEST_F(MqttPluginTest, StatusIsOnlineThenOfflineAfterAKillOrAStop) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  for (int Signal : {SIGKILL, SIGTERM}) {
    cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"mqtt", Bridge("r1", Mosquitto.Port)}}, {}))});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    cLineClient Client(Robot.Port);
    ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .*"), "");
    cMqttClient Station(Mosquitto.Port);
    ASSERT_TRUE(Station.Subscribe("dravon/r1/status"));
    std::vector<tReceived> Seen = Station.WaitFor(1);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Payload, "online");
    EXPECT_TRUE(Seen[0].Retained);
    auto Stopping = Clock::now();
    Robot.Child.Signal(Signal);
    Seen = Station.WaitFor(2);
    ASSERT_EQ(Seen.size(), 2u) << "signal " << Signal;
    EXPECT_EQ(Seen[1].Payload, "offline");
    EXPECT_EQ(Robot.Child.Finish().ExitStatus, Signal == SIGKILL ? -1 : 0);
    if (Signal == SIGTERM) {
      EXPECT_LT(MillisecondsSince(Stopping), 3000);
    }
  }
}

// A broker that refuses the password: the reason is said once, not at every
// attempt, and the bridge keeps trying; with the right password it connects.
// Without a broker at all the server still stops at once.
TEST_F(MqttPluginTest, AWrongPasswordIsReportedOnceAndRetried) {
  const std::string Passwords = Scratch.Write("passwords", "");
  ASSERT_EQ(TestSupport::Run("/usr/bin/mosquitto_passwd", {"-b", Passwords, "robot", "right"}).ExitStatus, 0);
  cBroker Mosquitto(Scratch, "allow_anonymous false\npassword_file " + Passwords + "\n");
  ASSERT_EQ(Mosquitto.Failure, "");
  const std::string Wrong = Scratch.Write("wrong", "wrong\n", 0600), Right = Scratch.Write("right", "right\n", 0600);
  {
    cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"mqtt", Bridge("r1", Mosquitto.Port,
                                                                                     "username=robot password_file=" + Wrong)}},
                                                                      {}))});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    const std::string Refused = " warning: Plugin mqtt: cannot connect to 127.0.0.1:" + std::to_string(Mosquitto.Port) +
                                ": Connection Refused: not authorised. (trying again)\n";
    EXPECT_TRUE(Robot.Child.WaitForErr(Refused)) << Robot.Child.Result().Err;
    SleepMs(2000);  // attempts after 0.5, 1 and 2 s
    Robot.Child.Signal(SIGTERM);
    const std::string Err = Robot.Child.Finish().Err;
    size_t First = Err.find(Refused);
    EXPECT_NE(First, std::string::npos);
    EXPECT_EQ(Err.find(Refused, First + 1), std::string::npos) << Err;
    EXPECT_EQ(Err.find("right"), std::string::npos);
    EXPECT_EQ(Err.find("wrong"), std::string::npos);  // no password in the log
  }
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"mqtt", Bridge("r1", Mosquitto.Port,
                                                                                   "username=robot password_file=" + Right)}},
                                                                    {}))});
  EXPECT_TRUE(Robot.Child.WaitForErr(" info: Plugin mqtt: connected to 127.0.0.1:" + std::to_string(Mosquitto.Port) + "\n"));
  Mosquitto.Stop();
  EXPECT_TRUE(Robot.Child.WaitForErr(" warning: Plugin mqtt: lost the broker"));
  auto Stopping = Clock::now();
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  EXPECT_LT(MillisecondsSince(Stopping), 2000);  // stops within a second, give or take a busy machine
}

// A list of brokers: the bridge connects to the first that answers, and when
// that one goes it moves on to the next at once; what was queued meanwhile
// arrives there, in order.
TEST_F(MqttPluginTest, ABrokerListIsTriedInTurn) {
  cBroker Gone(Scratch), First(Scratch), Second(Scratch);
  ASSERT_EQ(First.Failure + Second.Failure, "");
  Gone.Stop();
  const std::string List = "127.0.0.1:" + std::to_string(Gone.Port) + ",127.0.0.1:" + std::to_string(First.Port) +
                           ",127.0.0.1:" + std::to_string(Second.Port);
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                     {"mqtt", "mqtt.so|robot=r1 broker=" + List}},
                                                                    {{"echo", "mqtt"}}))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .* reconnects=0 .*"), "");
  cMqttClient AtFirst(First.Port), AtSecond(Second.Port);
  ASSERT_TRUE(AtFirst.Subscribe("dravon/r1/out/#"));
  ASSERT_TRUE(AtSecond.Subscribe("dravon/r1/out/#"));
  Client.Write("TO echo one\n");
  ASSERT_EQ(AtFirst.WaitFor(1).size(), 1u);
  First.Stop();
  for (const char* Text : {"two", "three", "four"}) Client.Write(std::string("TO echo ") + Text + "\n");
  ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .* queued=0 .* reconnects=1 .*"), "");
  std::vector<tReceived> Seen = AtSecond.WaitFor(3);
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Payload + " " + Seen[1].Payload + " " + Seen[2].Payload, "two three four");
  Robot.Child.Signal(SIGTERM);
  const std::string Log = Robot.Child.Finish().Err;
  EXPECT_NE(Log.find("connected to 127.0.0.1:" + std::to_string(Second.Port)), std::string::npos) << Log;
}

// The roll call: "?" on <prefix>/ask is answered by every robot, on
// <prefix>/<robot>/ask by that robot, each with its counters on its own
// counters topic; other payloads are not answered, and a flood gets ten
// answers and then ten a second.
TEST_F(MqttPluginTest, TheRollCallIsAnsweredByTheRobotsAsked) {
  cBroker Mosquitto(Scratch);
  ASSERT_EQ(Mosquitto.Failure, "");
  std::vector<std::unique_ptr<cServer>> Robots;
  for (const char* Name : {"r1", "r2", "r3"}) {
    Robots.push_back(std::make_unique<cServer>(
        Server, std::vector<std::string>{"-c", Scratch.Write(std::string(Name) + ".toml",
                                                             RobotConfig({{"mqtt", Bridge(Name, Mosquitto.Port)}}, {}))}));
    ASSERT_NE(Robots.back()->Port, 0);
    cLineClient Client(Robots.back()->Port);
    ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .*"), "");
  }
  cMqttClient Station(Mosquitto.Port);
  ASSERT_TRUE(Station.Subscribe("dravon/+/counters"));
  auto Topics = [&](size_t Count) {
    std::multiset<std::string> Seen;
    for (const tReceived& Message : Station.WaitFor(Count, 3000)) {
      Seen.insert(Message.Topic);
      EXPECT_EQ(Message.Payload.rfind("S connected=1 published=", 0), 0u) << Message.Payload;
    }
    return Seen;
  };
  auto Flooding = Clock::now();
  Station.Publish("dravon/ask", "?");
  EXPECT_EQ(Topics(3), (std::multiset<std::string>{"dravon/r1/counters", "dravon/r2/counters", "dravon/r3/counters"}));
  Station.Publish("dravon/r1/ask", "?");
  Station.Publish("dravon/r3/ask", "?");
  Station.Publish("dravon/r9/ask", "?");
  Station.Publish("dravon/ask", "hello");
  Station.Publish("dravon/ask", "? r1");
  for (int Flood = 0; Flood < 100; ++Flood) Station.Publish("dravon/r2/ask", "?");
  SleepMs(300);
  const double Seconds = MillisecondsSince(Flooding) / 1000;
  std::multiset<std::string> Seen = Topics(200);
  EXPECT_EQ(Seen.count("dravon/r1/counters"), 2u);
  EXPECT_EQ(Seen.count("dravon/r3/counters"), 2u);
  // The first answer left nine of the allowance, and ten a second come back.
  EXPECT_GE(Seen.count("dravon/r2/counters"), 10u);
  EXPECT_LE(Seen.count("dravon/r2/counters"), 11u + static_cast<size_t>(Seconds * 10)) << Seconds << " s";
}
