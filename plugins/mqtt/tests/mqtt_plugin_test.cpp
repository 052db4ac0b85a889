// The MQTT plugin against a real Mosquitto broker, started by each test on a
// free loopback port with a configuration of its own and stopped by its
// process id; robots are real dravon-server processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "server/plugin-host.h"
#include "server/tests/server-process.h"

using Clock = std::chrono::steady_clock;
using TestSupport::cChild;
using TestSupport::cLineClient;
using TestSupport::cScratchDirectory;
using TestSupport::cServer;

namespace {

const std::string Server = DRAVON_SERVER_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;
const std::string Broker = "/usr/sbin/mosquitto";

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

double MillisecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

unsigned short FreePort() {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
  socklen_t Length = sizeof(Address);
  getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  close(Fd);
  return ntohs(Address.sin_port);
}

bool Accepts(unsigned short Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Port);
  bool Connected = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  close(Fd);
  return Connected;
}

// Mosquitto on a port of its own, persistent (sessions and queued messages
// survive a stop with SIGTERM and a start on the same port).
class cBroker {
 public:
  explicit cBroker(const cScratchDirectory& Scratch, const std::string& Extra = "") : Port(FreePort()) {
    Config = Scratch.Write("broker-" + std::to_string(Port) + ".conf",
                           "listener " + std::to_string(Port) + " 127.0.0.1\n" +
                               (Extra.find("password_file") == std::string::npos ? "allow_anonymous true\n" : "") +
                               "persistence true\npersistence_location " + Scratch.Path + "/\n" +
                               // Started as root, it would become user "mosquitto", who may not
                               // read the scratch directory: it stays who the test is.
                               "user " + getpwuid(getuid())->pw_name + "\n" + Extra);
    Start();
  }
  void Start() {
    Process = std::make_unique<cChild>(Broker, std::vector<std::string>{"-c", Config});
    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while (!Accepts(Port) && Clock::now() < Deadline) SleepMs(10);
    if (!Accepts(Port)) ADD_FAILURE() << "the broker did not start: " << Process->Finish(1000).Err;
  }
  // SIGTERM by process id: the broker saves its sessions and ends.
  void Stop() {
    Process->Signal(SIGTERM);
    Process->Finish();
  }
  unsigned short Port;

 private:
  std::string Config;
  std::unique_ptr<cChild> Process;
};

struct tReceived {
  std::string Topic, Payload;
  bool Retained;
};

// A test's own MQTT client (libmosquitto on its own thread): what a ground
// station or a dashboard would be. It reconnects by itself and subscribes
// again after each connection.
class cMqttClient {
 public:
  cMqttClient(unsigned short Port, const std::string& Id = "", bool Clean = true) {
    static const int Initialised = mosquitto_lib_init();
    (void)Initialised;
    Client = mosquitto_new(Id.empty() ? nullptr : Id.c_str(), Clean, this);
    mosquitto_reconnect_delay_set(Client, 1, 1, false);
    mosquitto_connect_callback_set(Client, [](mosquitto*, void* Self, int Code) {
      if (Code == 0) static_cast<cMqttClient*>(Self)->OnConnect();
    });
    mosquitto_subscribe_callback_set(Client, [](mosquitto*, void* Self, int, int, const int*) {
      auto* This = static_cast<cMqttClient*>(Self);
      std::lock_guard<std::mutex> Lock(This->Mutex);
      ++This->Acknowledged;
      This->Changed.notify_all();
    });
    mosquitto_message_callback_set(Client, [](mosquitto*, void* Self, const mosquitto_message* Message) {
      auto* This = static_cast<cMqttClient*>(Self);
      std::lock_guard<std::mutex> Lock(This->Mutex);
      This->Messages.push_back({Message->topic,
                                std::string(static_cast<const char*>(Message->payload), Message->payloadlen),
                                Message->retain});
      This->Changed.notify_all();
    });
    mosquitto_connect(Client, "127.0.0.1", Port, 10);
    mosquitto_loop_start(Client);
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, std::chrono::seconds(5), [&] { return Connections > 0; });
  }
  ~cMqttClient() {
    mosquitto_disconnect(Client);
    mosquitto_loop_stop(Client, false);
    mosquitto_destroy(Client);
  }
  // Subscribes (now and after every reconnection) and waits for the broker's
  // acknowledgement.
  bool Subscribe(const std::string& Filter, int Qos = 1) {
    std::unique_lock<std::mutex> Lock(Mutex);
    int Before = Acknowledged;
    Filters.emplace_back(Filter, Qos);
    mosquitto_subscribe(Client, nullptr, Filter.c_str(), Qos);
    return Changed.wait_for(Lock, std::chrono::seconds(5), [&] { return Acknowledged > Before; });
  }
  void Publish(const std::string& Topic, const std::string& Payload, int Qos = 1, bool Retain = false) {
    mosquitto_publish(Client, nullptr, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(), Qos, Retain);
  }
  // Waits until Count messages have come, at most TimeoutMs; all of them.
  std::vector<tReceived> WaitFor(size_t Count, int TimeoutMs = 5000) {
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] { return Messages.size() >= Count; });
    return Messages;
  }
  // The payloads on Topic that have come so far.
  std::vector<std::string> Payloads(const std::string& Topic) {
    std::lock_guard<std::mutex> Lock(Mutex);
    std::vector<std::string> Found;
    for (const auto& Message : Messages)
      if (Message.Topic == Topic) Found.push_back(Message.Payload);
    return Found;
  }

 private:
  // Subscribes again after a reconnection (a persistent session would not
  // need it; a clean one does).
  void OnConnect() {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Connections++ > 0)
      for (const auto& Filter : Filters) mosquitto_subscribe(Client, nullptr, Filter.first.c_str(), Filter.second);
    Changed.notify_all();
  }

  mosquitto* Client = nullptr;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::pair<std::string, int>> Filters;
  int Acknowledged = 0, Connections = 0;
  std::vector<tReceived> Messages;
};

// A robot's configuration: plugins as id = "file|args", then routes.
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
  std::ostringstream Log;
  Dravon::Server::cLog HostLog(Log, false);
  Dravon::Server::cPluginHost Host(HostLog);
  for (const auto& Case : Cases) {
    std::string Error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Host.LoadPlugin("bad", PluginDir + "mqtt.so", Case.Arguments, &Error)) << Case.Arguments;
    std::string Said = testing::internal::GetCapturedStderr();
    Said = Said.substr(0, Said.find('\n'));
    EXPECT_EQ(Said.substr(0, Said.find(" (robot=")), "mqtt bad: " + Case.Said) << Case.Arguments;
  }
}

// In and out through the broker: a payload on in/<anything> reaches the
// plugins the bridge is routed to, in/to/<id> one plugin alone, and what is
// routed to the bridge comes out under the sender's escaped identifier.
TEST_F(MqttPluginTest, MessagesGoInAndOutThroughTheBroker) {
  cBroker Mosquitto(Scratch);
  cMqttClient Ground(Mosquitto.Port);
  ASSERT_TRUE(Ground.Subscribe("dravon/r1/out/#"));
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                     {"odd/id#1", "example.so"},
                                                                     {"mqtt", Bridge("r1", Mosquitto.Port)}},
                                                                    {{"echo", "mqtt"}, {"mqtt", "echo"}, {"odd/id#1", "mqtt"}}))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  ASSERT_NE(CountersWhen(Client, "mqtt", "S connected=1 .*"), "");

  Ground.Publish("dravon/r1/in/x", "hello robot");
  Ground.WaitFor(1);
  Ground.Publish("dravon/r1/in/to/odd%2Fid%231", "only you");
  Ground.WaitFor(2);
  EXPECT_EQ(Ground.Payloads("dravon/r1/out/echo"), std::vector<std::string>{"hello robot"});
  EXPECT_EQ(Ground.Payloads("dravon/r1/out/odd%2Fid%231"), std::vector<std::string>{"only you"});
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=2 .*"),
            "S connected=1 published=2 received=2 queued=0 dropped=0 reconnects=0");
  EXPECT_EQ(Ground.WaitFor(2, 0).size(), 2u);  // "?" is answered, not published
}

// Two robots and a ground station on one broker: r1 forwards to r2, whose
// bridge hands the message to its own plugins.
TEST_F(MqttPluginTest, OneRobotReachesAnotherThroughForward) {
  cBroker Mosquitto(Scratch);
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

  std::vector<int> FirstSeen;
  int Duplicates = 0;
  auto Deadline = Clock::now() + std::chrono::seconds(30);
  while (FirstSeen.size() < 1000 && Clock::now() < Deadline) {
    std::vector<std::string> Payloads = Ground.Payloads("dravon/r1/out/echo");
    FirstSeen.clear();
    Duplicates = 0;
    std::set<int> Seen;
    for (const auto& Payload : Payloads) {
      int Number = std::stoi(Payload);
      if (Seen.insert(Number).second)
        FirstSeen.push_back(Number);
      else
        ++Duplicates;
    }
    SleepMs(50);
  }
  std::vector<int> Expected(1000);
  for (int Index = 0; Index < 1000; ++Index) Expected[Index] = Index + 1;
  EXPECT_EQ(FirstSeen, Expected);
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=1000 .*"),
            "S connected=1 published=1000 received=0 queued=0 dropped=0 reconnects=1");
  RecordProperty("duplicates", Duplicates);
}

// While the broker is away the bridge keeps the newest `queue` messages,
// counts the others as dropped, and publishes what it kept once the broker
// is back.
TEST_F(MqttPluginTest, AQueueLimitKeepsTheNewestWhileTheBrokerIsAway) {
  cBroker Mosquitto(Scratch);
  {
    cMqttClient Ground(Mosquitto.Port, "ground", false);  // a session the broker keeps
    ASSERT_TRUE(Ground.Subscribe("dravon/r1/out/echo"));
  }
  Mosquitto.Stop();
  cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"echo", "example.so"},
                                                                     {"mqtt", Bridge("r1", Mosquitto.Port, "queue=5")}},
                                                                    {{"echo", "mqtt"}}, "none"))});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  for (int Number = 1; Number <= 8; ++Number) Client.Write("TO echo " + std::to_string(Number) + "\n");
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S .* queued=5 .*"),
            "S connected=0 published=0 received=0 queued=5 dropped=3 reconnects=0");
  Mosquitto.Start();
  EXPECT_EQ(CountersWhen(Client, "mqtt", "S connected=1 published=5 .*"),
            "S connected=1 published=5 received=0 queued=0 dropped=3 reconnects=0");
  cMqttClient Ground(Mosquitto.Port, "ground", false);
  Ground.WaitFor(5);
  EXPECT_EQ(Ground.Payloads("dravon/r1/out/echo"), (std::vector<std::string>{"4", "5", "6", "7", "8"}));
}

// The retained status: "online" while connected; "offline" from the broker's
// will when the server is killed, and from the bridge itself on a clean stop.
TEST_F(MqttPluginTest, StatusIsOnlineThenOfflineAfterAKillOrAStop) {
  cBroker Mosquitto(Scratch);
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
  const std::string Wrong = Scratch.Write("wrong", "wrong\n", 0600), Right = Scratch.Write("right", "right\n", 0600);
  {
    cServer Robot(Server, {"-c", Scratch.Write("r1.toml", RobotConfig({{"mqtt", Bridge("r1", Mosquitto.Port,
                                                                                     "username=robot password_file=" + Wrong)}},
                                                                      {}))});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    const std::string Refused = "mqtt mqtt: cannot connect to 127.0.0.1:" + std::to_string(Mosquitto.Port) +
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
  EXPECT_TRUE(Robot.Child.WaitForErr("mqtt mqtt: connected to 127.0.0.1:" + std::to_string(Mosquitto.Port) + "\n"));
  Mosquitto.Stop();
  EXPECT_TRUE(Robot.Child.WaitForErr("mqtt mqtt: lost the broker"));
  auto Stopping = Clock::now();
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  EXPECT_LT(MillisecondsSince(Stopping), 2000);  // stops within a second, give or take a busy machine
}
