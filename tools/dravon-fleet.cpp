// dravon-fleet: a ground station's view of a fleet of Dravon robots through
// their MQTT bridges, on the broker they share (or any node of a cluster,
// or a cloud broker the site's broker is bridged to).
//
//   dravon-fleet [--broker <host>[:<port>]] [--prefix <p>] [--username <u>
//                --password-file <f>] [--cafile <f> [--certfile <f>
//                --keyfile <f>]] [--wait <ms>] [--session <id>] <command>
//
// Commands:
//   status                           a line per robot: name, online/offline,
//                                    the time of the last message heard from
//                                    it while the command ran, its bridge's
//                                    counters
//   send <robot|all> <plugin> <text> the text to plugin <plugin> on the robot
//                                    (on every robot online with "all")
//   watch [<robot>...] [--count <n>] a line per message the robots (or those
//                                    named) publish: time, robot, sender,
//                                    text; when the broker goes, it says so
//                                    and connects again each second
//   ping <robot|all>                 the round trip through each bridge, in ms
//
// Robots are found two ways: the retained status each bridge keeps on
// <prefix>/<robot>/status (offline robots too, on brokers that hand retained
// messages to a wildcard subscription, as Mosquitto does), and the roll call
// "?" on <prefix>/ask, which every bridge online answers with its counters
// (RabbitMQ's retained messages do not reach a wildcard); ping <robot> asks
// on <prefix>/<robot>/ask, which that robot's bridge alone hears. status,
// ping all and send all listen for --wait milliseconds (1000) for the
// answers.
//
// --session <id> connects as client <id> with a session the broker keeps
// (not clean): what comes for a watch while it is away (a broker restart, a
// lost link) is kept by the broker, at QoS 1, and handed over when it is
// back. Without it the session is clean and what comes meanwhile is missed.
//
// Exit status as the dravon client's: 0 done; 1 a wrong command, or a robot
// that did not answer or was not found; 2 the broker cannot be reached or
// refused the connection (or a password file that cannot be used).
//
// What comes from the broker (robot names, senders, texts) is printed
// with its control characters written out, as the server's log and the dravon
// client write them (C1 controls and bytes outside UTF-8 too), so that no
// peer writes to the terminal.
#include <getopt.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "application/printable.h"
#include "application/secret-file.h"
#include "loader/plugin-support.h"
#include "fleet/mqtt-common.h"
#include "application/utc-text.h"

namespace {

using Dravon::Mqtt::EscapeTopicLevel;
using Dravon::Mqtt::IsTopicLevel;
using Dravon::Mqtt::Reason;

const int ExitOK = 0, ExitError = 1, ExitUnreachable = 2;
const int KeepaliveSeconds = 30;
const int ConnectWaitMs = 5000;

using tClock = std::chrono::steady_clock;

volatile sig_atomic_t Interrupted = 0;

const char* const Usage =
    "usage: dravon-fleet [--broker <host>[:<port>]] [--prefix <p>] [--username <u> --password-file <f>]\n"
    "                    [--cafile <f> [--certfile <f> --keyfile <f>]] [--wait <ms>] [--session <id>] <command>\n"
    "commands:\n"
    "  status                            a line per robot: name, online/offline, last message heard, counters\n"
    "  send <robot|all> <plugin> <text>  the text to plugin <plugin> on the robot (or every robot online)\n"
    "  watch [<robot>...] [--count <n>]  a line per message the robots publish: time, robot, sender, text\n"
    "  ping <robot|all>                  the round trip through each robot's bridge, in ms\n"
    "  help                              this text\n"
    "the broker: localhost:1883 (8883 with --cafile); the prefix: dravon; --wait: 1000 ms for answers\n"
    "exit status: 0 done, 1 a wrong command or a robot that did not answer, 2 no connection to the broker\n";

// Text from the broker, safe to print on one line.
using Dravon::Printable;

// Now in UTC with milliseconds, as the server's log writes times.
std::string Timestamp() {
  const auto Since = std::chrono::system_clock::now().time_since_epoch();
  return Dravon::UtcText(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Since).count()));
}

struct tOptions {
  std::string Host = "localhost", Prefix = "dravon", Session, Username, PasswordFile, CaFile, CertFile, KeyFile;
  int Port = 0;
  int WaitMs = 1000;
};

// What the station knows of a robot.
// What one run keeps at most: robots (any peer on the broker may publish
// under new names), and bytes of a name or of a robot's counters.
const size_t MostRobots = 10000;
const size_t MostNameBytes = 256, MostCountersBytes = 4096;

struct tRobot {
  std::string State;     // "online", "offline" or "" (not said)
  std::string Counters;  // the bridge's answer to the roll call, without "S "
  std::string Last = "-";  // when a message from it was last heard
  double AnsweredMs = -1;  // the roll call's round trip
};

// One connection to the broker, driven on the calling thread: the library's
// callbacks run inside Until(), which returns when its condition holds, the
// time is up, Ctrl-C came or the connection went.
class cStation {
 public:
  explicit cStation(const tOptions& Options) : Options(Options) {
    mosquitto_lib_init();
    Client = mosquitto_new(Options.Session.empty() ? nullptr : Options.Session.c_str(), Options.Session.empty(), this);
    if (Client == nullptr) {
      NoClient = std::string("no MQTT client: ") + std::strerror(errno);  // what Connect says
      return;
    }
    mosquitto_connect_callback_set(Client, [](mosquitto*, void* Self, int Code) {
      static_cast<cStation*>(Self)->ConnectCode = Code;
    });
    mosquitto_subscribe_callback_set(Client, [](mosquitto*, void* Self, int, int, const int*) {
      ++static_cast<cStation*>(Self)->Subscribed;
    });
    mosquitto_publish_callback_set(Client, [](mosquitto*, void* Self, int) {
      ++static_cast<cStation*>(Self)->Acknowledged;
    });
    mosquitto_message_callback_set(Client, [](mosquitto*, void* Self, const mosquitto_message* Message) {
      static_cast<cStation*>(Self)->OnMessage(*Message);
    });
  }
  ~cStation() {
    if (Client != nullptr) {
      mosquitto_disconnect(Client);
      mosquitto_destroy(Client);
    }
    mosquitto_lib_cleanup();
  }
  cStation(const cStation&) = delete;
  cStation& operator=(const cStation&) = delete;

  std::string Broker() const { return Options.Host + ":" + std::to_string(Options.Port); }

  // Connected and acknowledged; false with *Error saying why.
  bool Connect(const std::string& Password, std::string* Error) {
    if (Client == nullptr) {
      *Error = NoClient;
      return false;
    }
    const Dravon::Mqtt::tLogin Login{Options.Username, Password,         Options.CaFile,
                                     Options.CertFile, Options.KeyFile, !Options.PasswordFile.empty()};
    if (!Dravon::Mqtt::ConfigureClient(Client, Login, Error)) return false;
    const int Result = mosquitto_connect(Client, Options.Host.c_str(), Options.Port, KeepaliveSeconds);
    if (Result != MOSQ_ERR_SUCCESS) {
      *Error = "cannot reach the broker " + Broker() + ": " + Reason(Result);
      return false;
    }
    return Acknowledge(Error);
  }

  // After the connection is made (again): its acknowledgement.
  bool Acknowledge(std::string* Error) {
    if (!Until([&] { return ConnectCode >= 0; }, ConnectWaitMs) || ConnectCode < 0) {
      *Error = Gone.empty() ? "no answer from the broker " + Broker() : Gone;
      return false;
    }
    if (ConnectCode != 0) {
      *Error = "the broker " + Broker() + " refused the connection: " + mosquitto_connack_string(ConnectCode);
      return false;
    }
    return true;
  }

  // After a lost connection: connected again, once a second until it is
  // back (true) or Ctrl-C (false); each failure said once.
  bool Reconnect() {
    std::string Said = Gone;
    std::cerr << "dravon-fleet: " << Gone << "; trying again" << std::endl;
    while (!Interrupted) {
      Gone.clear();
      ConnectCode = -1;
      std::string Error;
      const int Result = mosquitto_reconnect(Client);
      if (Result == MOSQ_ERR_SUCCESS && Acknowledge(&Error) && ConnectCode == 0) {
        std::cerr << "dravon-fleet: connected to " << Broker() << " again" << std::endl;
        return true;
      }
      if (Result != MOSQ_ERR_SUCCESS) Error = "cannot reach the broker " + Broker() + ": " + Reason(Result);
      if (Error != Said && !Interrupted) std::cerr << "dravon-fleet: " << Error << "; trying again" << std::endl;
      Said = Error;
      for (int Tenth = 0; Tenth < 10 && !Interrupted; ++Tenth) usleep(100 * 1000);
    }
    return false;
  }

  // Subscribes to each filter and waits for the acknowledgements.
  bool Subscribe(const std::vector<std::string>& Filters, std::string* Error) {
    const int Before = Subscribed;
    for (const auto& Filter : Filters) {
      int Result = mosquitto_subscribe(Client, nullptr, Filter.c_str(), 1);
      if (Result != MOSQ_ERR_SUCCESS) {
        *Error = "cannot subscribe to " + Printable(Filter) + ": " + Reason(Result);
        return false;
      }
    }
    const int Wanted = Before + static_cast<int>(Filters.size());
    if (!Until([&] { return Subscribed >= Wanted; }, ConnectWaitMs)) {
      *Error = Gone.empty() ? "the broker " + Broker() + " did not acknowledge the subscriptions" : Gone;
      return false;
    }
    return true;
  }

  // Publishes at QoS 1 (not retained); the acknowledgement is waited for by
  // WaitAcknowledged.
  bool Publish(const std::string& Topic, const std::string& Payload, std::string* Error) {
    int Result = mosquitto_publish(Client, nullptr, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(), 1,
                                   false);
    if (Result != MOSQ_ERR_SUCCESS) {
      *Error = "cannot publish on " + Printable(Topic) + ": " + Reason(Result);
      return false;
    }
    ++Published;
    return true;
  }

  bool WaitAcknowledged(std::string* Error) {
    if (Until([&] { return Acknowledged >= Published; }, ConnectWaitMs)) return true;
    *Error = Gone.empty() ? "the broker " + Broker() + " did not acknowledge what was sent" : Gone;
    return false;
  }

  // Runs the connection until Done() holds (true), or the time is up,
  // Ctrl-C came or the connection went (false; Gone says why). A negative
  // time waits without end.
  template <typename tDone>
  bool Until(tDone Done, int TimeoutMs) {
    const auto Deadline = tClock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
      if (Interrupted || !Gone.empty()) return false;
      int Left = 100;
      if (TimeoutMs >= 0) {
        const auto Remaining = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - tClock::now()).count();
        if (Remaining <= 0) return false;
        Left = static_cast<int>(std::min<long long>(Remaining, 100));
      }
      int Result = mosquitto_loop(Client, Left, 1);
      if (Result != MOSQ_ERR_SUCCESS && Result != MOSQ_ERR_ERRNO) {
        Gone = "lost the broker " + Broker() + ": " + Reason(Result);
      } else if (Result == MOSQ_ERR_ERRNO && errno != EINTR) {
        Gone = "lost the broker " + Broker() + ": " + std::strerror(errno);
      }
    }
    return true;
  }

  std::string Gone;  // why the connection went, once it has
  std::map<std::string, tRobot> Robots;  // MostRobots at most
  unsigned long Unkept = 0;              // messages of robots beyond them (or of names too long), not kept
  // Called for each message on <prefix>/<robot>/out/<sender>; without it the
  // time of the robot's last message is kept in Robots.
  std::function<void(const std::string& Robot, const std::string& Sender, const std::string& Text)> OnOut;
  tClock::time_point Asked;  // when the roll call went out

 private:
  // <prefix>/<robot>/status, /counters and /out/<sender>.
  void OnMessage(const mosquitto_message& Message) {
    const std::string Topic = Message.topic;
    const std::string Payload(static_cast<const char*>(Message.payload), static_cast<size_t>(Message.payloadlen));
    const std::string Start = Options.Prefix + "/";
    if (Topic.compare(0, Start.size(), Start) != 0) return;
    const size_t Slash = Topic.find('/', Start.size());
    if (Slash == std::string::npos) return;
    const std::string Robot = Topic.substr(Start.size(), Slash - Start.size());
    const std::string Level = Topic.substr(Slash + 1);
    if (Level.compare(0, 4, "out/") == 0 && OnOut) {
      // A watch prints the message and keeps nothing: it may run for days,
      // and any peer may publish under new robot names.
      OnOut(Robot, Level.substr(4), Payload);
      return;
    }
    if (Level != "status" && Level != "counters" && Level.compare(0, 4, "out/") != 0) return;
    tRobot* Known = Keep(Robot);
    if (Known == nullptr) return;
    if (Level == "status") {
      if (Payload == "online" || Payload == "offline") Known->State = Payload;
    } else if (Level == "counters") {
      if (Payload.compare(0, 2, "S ") != 0) return;
      Known->Counters = Payload.substr(2, MostCountersBytes);
      if (Known->AnsweredMs < 0)
        Known->AnsweredMs = std::chrono::duration<double, std::milli>(tClock::now() - Asked).count();
    } else {
      Known->Last = Timestamp();
    }
  }

  // The robot of that name, made when there is room; null (and counted)
  // past MostRobots or for a name longer than MostNameBytes.
  tRobot* Keep(const std::string& Robot) {
    auto Found = Robots.find(Robot);
    if (Found != Robots.end()) return &Found->second;
    if (Robots.size() >= MostRobots || Robot.size() > MostNameBytes) {
      ++Unkept;
      return nullptr;
    }
    return &Robots[Robot];
  }

  const tOptions& Options;
  mosquitto* Client = nullptr;
  std::string NoClient;  // why there is no Client
  int ConnectCode = -1;
  int Subscribed = 0;
  int Published = 0, Acknowledged = 0;
};

// The roll call: who is there, with their counters, after WaitMs (Robots
// maps the names to what is known); with Only, only those robots are asked,
// and the answer of each ends the wait.
bool RollCall(cStation& Station, const tOptions& Options, const std::vector<std::string>& Only, std::string* Error) {
  if (!Station.Subscribe({Options.Prefix + "/+/status", Options.Prefix + "/+/counters"}, Error)) return false;
  Station.Asked = tClock::now();
  if (Only.empty() && !Station.Publish(Options.Prefix + "/ask", "?", Error)) return false;
  for (const auto& Robot : Only)
    if (!Station.Publish(Options.Prefix + "/" + Robot + "/ask", "?", Error)) return false;
  auto AllAnswered = [&] {
    if (Only.empty()) return false;  // who else may answer is not known: the whole wait
    for (const auto& Robot : Only) {
      auto Known = Station.Robots.find(Robot);
      if (Known == Station.Robots.end() || Known->second.AnsweredMs < 0) return false;
    }
    return true;
  };
  Station.Until(AllAnswered, Options.WaitMs);
  if (!Station.Gone.empty()) {
    *Error = Station.Gone;
    return false;
  }
  return true;
}

bool Online(const tRobot& Robot) { return Robot.State == "online" || (Robot.State.empty() && Robot.AnsweredMs >= 0); }

// Says, after a listing, what the bounds kept out of it.
void SayUnkept(const cStation& Station) {
  if (Station.Unkept == 0) return;
  std::cerr << "dravon-fleet: " << Station.Unkept << " message" << (Station.Unkept == 1 ? "" : "s")
            << " of robots beyond the first " << MostRobots << " (or with names longer than " << MostNameBytes
            << " bytes) not kept: the list is not complete" << std::endl;
}

int Status(cStation& Station, const tOptions& Options) {
  std::string Error;
  if (!Station.Subscribe({Options.Prefix + "/+/out/#"}, &Error) || !RollCall(Station, Options, {}, &Error)) {
    std::cerr << "dravon-fleet: " << Error << std::endl;
    return ExitUnreachable;
  }
  if (Station.Robots.empty()) {
    std::cerr << "dravon-fleet: no robot on " << Station.Broker() << " under " << Options.Prefix << "/" << std::endl;
    return ExitError;
  }
  size_t Width = 0;
  for (const auto& Robot : Station.Robots) Width = std::max(Width, Printable(Robot.first).size());
  for (const auto& [Name, Robot] : Station.Robots) {
    std::string Shown = Printable(Name);
    Shown.resize(Width, ' ');
    std::cout << Shown << " " << (Online(Robot) ? "online " : "offline") << " " << Robot.Last << " "
              << (Robot.Counters.empty() ? "-" : Printable(Robot.Counters)) << "\n";
  }
  std::cout << std::flush;
  SayUnkept(Station);
  return ExitOK;
}

int Ping(cStation& Station, const tOptions& Options, const std::string& Who) {
  std::string Error;
  std::vector<std::string> Only;
  if (Who != "all") Only.push_back(Who);
  if (!RollCall(Station, Options, Only, &Error)) {
    std::cerr << "dravon-fleet: " << Error << std::endl;
    return ExitUnreachable;
  }
  int Result = ExitOK;
  if (Who != "all" && Station.Robots.find(Who) == Station.Robots.end()) Station.Robots[Who];
  if (Station.Robots.empty()) {
    std::cerr << "dravon-fleet: no robot on " << Station.Broker() << " under " << Options.Prefix << "/" << std::endl;
    return ExitError;
  }
  for (const auto& [Name, Robot] : Station.Robots) {
    if (Who != "all" && Name != Who) continue;
    if (Robot.AnsweredMs >= 0) {
      char Figure[32];
      std::snprintf(Figure, sizeof(Figure), "%.1f", Robot.AnsweredMs);
      std::cout << Printable(Name) << " " << Figure << " ms\n";
    } else if (Who != "all" || Online(Robot)) {
      std::cout << Printable(Name) << " no answer" << (Robot.State == "offline" ? " (offline)" : "") << "\n";
      Result = ExitError;
    }
  }
  std::cout << std::flush;
  SayUnkept(Station);
  return Result;
}

int Send(cStation& Station, const tOptions& Options, const std::string& Who, const std::string& Plugin,
         const std::string& Text) {
  std::string Error;
  std::vector<std::string> Robots;
  if (Who == "all") {
    if (!RollCall(Station, Options, {}, &Error)) {
      std::cerr << "dravon-fleet: " << Error << std::endl;
      return ExitUnreachable;
    }
    for (const auto& [Name, Robot] : Station.Robots)
      if (Online(Robot) && IsTopicLevel(Name)) Robots.push_back(Name);
    if (Robots.empty()) {
      std::cerr << "dravon-fleet: no robot online on " << Station.Broker() << " under " << Options.Prefix << "/"
                << std::endl;
      return ExitError;
    }
  } else {
    Robots.push_back(Who);
  }
  for (const auto& Robot : Robots) {
    if (!Station.Publish(Options.Prefix + "/" + Robot + "/in/to/" + EscapeTopicLevel(Plugin), Text, &Error)) {
      std::cerr << "dravon-fleet: " << Error << std::endl;
      return ExitUnreachable;
    }
  }
  if (!Station.WaitAcknowledged(&Error)) {
    std::cerr << "dravon-fleet: " << Error << std::endl;
    return ExitUnreachable;
  }
  if (Who == "all") {
    std::cout << "sent to " << Robots.size() << " robot" << (Robots.size() == 1 ? "" : "s") << ":";
    for (const auto& Robot : Robots) std::cout << " " << Printable(Robot);
    std::cout << std::endl;
    SayUnkept(Station);
  }
  return ExitOK;
}

int Watch(cStation& Station, const tOptions& Options, const std::vector<std::string>& Robots, unsigned long Count) {
  std::vector<std::string> Filters;
  for (const auto& Robot : Robots) Filters.push_back(Options.Prefix + "/" + Robot + "/out/#");
  if (Filters.empty()) Filters.push_back(Options.Prefix + "/+/out/#");
  unsigned long Heard = 0;
  Station.OnOut = [&](const std::string& Robot, const std::string& Sender, const std::string& Text) {
    std::cout << Timestamp() << " " << Printable(Robot) << " " << Printable(Sender) << " " << Printable(Text)
              << std::endl;
    ++Heard;
  };
  std::string Error;
  if (!Station.Subscribe(Filters, &Error)) {
    std::cerr << "dravon-fleet: " << Error << std::endl;
    return ExitUnreachable;
  }
  while (!Station.Until([&] { return Count != 0 && Heard >= Count; }, -1) && !Interrupted) {
    // The broker went: back when it is, subscribed again (a kept session
    // has the subscriptions still; a clean one has not).
    if (!Station.Reconnect()) break;
    if (!Station.Subscribe(Filters, &Error)) Station.Gone = Error;
  }
  return ExitOK;
}

bool ParsePositive(const char* Text, unsigned long Most, unsigned long* Value) {
  char* End = nullptr;
  errno = 0;
  *Value = std::strtoul(Text, &End, 10);
  return *Text >= '0' && *Text <= '9' && *End == '\0' && errno == 0 && *Value > 0 && *Value <= Most;
}

// The words after the command's: checked before any connection.
int Wrong(const std::string& Why) {
  std::cerr << "dravon-fleet: " << Why << "; 'dravon-fleet help' lists the commands" << std::endl;
  return ExitError;
}

}  // namespace

int main(int argc, char** argv) {
  tOptions Options;
  std::string Broker;
  const option Long[] = {{"broker", required_argument, nullptr, 'b'},   {"prefix", required_argument, nullptr, 'p'},
                         {"username", required_argument, nullptr, 'u'}, {"password-file", required_argument, nullptr, 'P'},
                         {"cafile", required_argument, nullptr, 'C'},   {"certfile", required_argument, nullptr, 'c'},
                         {"keyfile", required_argument, nullptr, 'k'},  {"wait", required_argument, nullptr, 'w'},
                         {"session", required_argument, nullptr, 's'},  {"help", no_argument, nullptr, 'h'},
                         {nullptr, 0, nullptr, 0}};
  for (int Option; (Option = getopt_long(argc, argv, "+h", Long, nullptr)) != -1;) {
    unsigned long Number = 0;
    switch (Option) {
      case 'b': Broker = optarg; break;
      case 'p': Options.Prefix = optarg; break;
      case 'u': Options.Username = optarg; break;
      case 'P': Options.PasswordFile = optarg; break;
      case 'C': Options.CaFile = optarg; break;
      case 'c': Options.CertFile = optarg; break;
      case 'k': Options.KeyFile = optarg; break;
      case 's': Options.Session = optarg; break;
      case 'w':
        if (!ParsePositive(optarg, 600000, &Number)) return Wrong(std::string("--wait needs milliseconds from 1 to 600000, not '") + Printable(optarg) + "'");
        Options.WaitMs = static_cast<int>(Number);
        break;
      case 'h': std::cout << Usage << std::flush; return ExitOK;
      default: std::cerr << Usage; return ExitError;
    }
  }
  std::vector<std::string> Words(argv + optind, argv + argc);
  if (Words.empty()) {
    std::cerr << Usage;
    return ExitError;
  }
  const std::string& Command = Words[0];
  if (Command == "help" && Words.size() == 1) {
    std::cout << Usage << std::flush;
    return ExitOK;
  }

  // The options.
  if (!IsTopicLevel(Options.Prefix)) return Wrong("--prefix must be one topic level, not '" + Printable(Options.Prefix) + "'");
  if (Options.CertFile.empty() != Options.KeyFile.empty() || (!Options.CertFile.empty() && Options.CaFile.empty()))
    return Wrong("--certfile and --keyfile go together, and need --cafile");
  if (!Options.PasswordFile.empty() && Options.Username.empty()) return Wrong("--password-file needs --username");
  if (Options.Session.size() > 23 || mosquitto_validate_utf8(Options.Session.c_str(), static_cast<int>(Options.Session.size())) != MOSQ_ERR_SUCCESS)
    return Wrong("--session needs a client identifier of at most 23 characters");
  Options.Port = Options.CaFile.empty() ? 1883 : 8883;
  if (!Broker.empty()) {
    const size_t Colon = Broker.rfind(':');
    Options.Host = Broker.substr(0, Colon);
    unsigned long Port = 0;
    if (Colon != std::string::npos && !ParsePositive(Broker.c_str() + Colon + 1, 65535, &Port))
      return Wrong("bad broker port in '" + Printable(Broker) + "'");
    if (Port != 0) Options.Port = static_cast<int>(Port);
    if (Options.Host.empty()) return Wrong("no broker host in '" + Printable(Broker) + "'");
  }

  // The command's words.
  unsigned long Count = 0;
  std::vector<std::string> Robots;
  if (Command == "status") {
    if (Words.size() != 1) return Wrong("status takes no words");
  } else if (Command == "ping") {
    if (Words.size() != 2) return Wrong("ping needs one robot, or all");
  } else if (Command == "send") {
    if (Words.size() < 4) return Wrong("send needs a robot (or all), a plugin and a text");
  } else if (Command == "watch") {
    for (size_t Index = 1; Index < Words.size(); ++Index) {
      if (Words[Index] == "--count") {
        if (Index + 1 == Words.size() || !ParsePositive(Words[++Index].c_str(), ~0ul, &Count))
          return Wrong("--count needs a number above 0");
      } else {
        Robots.push_back(Words[Index]);
      }
    }
  } else {
    return Wrong("unknown command '" + Printable(Command) + "'");
  }
  if (Command == "ping" || Command == "send") Robots.push_back(Words[1]);
  for (const auto& Robot : Robots)
    if (!IsTopicLevel(Robot)) return Wrong("'" + Printable(Robot) + "' cannot be a robot's name (one topic level)");

  std::string Password, Error;
  if (!Options.PasswordFile.empty() &&
      !Dravon::ReadSecretFile(Options.PasswordFile, "password file", &Password, &Error)) {
    std::cerr << "dravon-fleet: " << Error << std::endl;
    return ExitUnreachable;
  }
  // Ctrl-C ends a watch (and a wait) with what was heard.
  struct sigaction Stop {};
  Stop.sa_handler = [](int) { Interrupted = 1; };
  sigaction(SIGINT, &Stop, nullptr);
  sigaction(SIGTERM, &Stop, nullptr);

  cStation Station(Options);
  if (!Station.Connect(Password, &Error)) {
    std::cerr << "dravon-fleet: " << Error << std::endl;
    return ExitUnreachable;
  }
  if (Command == "status") return Status(Station, Options);
  if (Command == "ping") return Ping(Station, Options, Words[1]);
  if (Command == "watch") return Watch(Station, Options, Robots, Count);
  std::string Text = Words[3];
  for (size_t Index = 4; Index < Words.size(); ++Index) Text += " " + Words[Index];
  return Send(Station, Options, Words[1], Words[2], Text);
}
