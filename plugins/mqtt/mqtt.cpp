// The MQTT plugin: bridges the robot's router to an MQTT broker, so that a
// fleet (robots, ground stations, dashboards) shares messages.
//
//   dravon-server -p mqtt -f mqtt.so -a "robot=r1 broker=localhost:1883"
//
// Arguments, key=value separated by spaces (robot and broker required):
//   robot=NAME            this robot's name in the topics
//   broker=HOST[:PORT][,HOST[:PORT]...]   the broker, or the nodes of a
//                         clustered one (port 1883 by default, 8883 with
//                         cafile); when one cannot be reached or the
//                         connection to it goes, the next is tried at once,
//                         and after the last the first again, with the
//                         waits below
//   qos=0|1               quality of service of what the plugin publishes and
//                         subscribes to (default 1)
//   keepalive=S           seconds between keep-alive pings (default 30)
//   prefix=P              first topic level (default dravon)
//   username=U            user name at the broker
//   password_file=PATH    the password, in a file of mode 0600 or stricter
//   cafile=PATH           TLS with the broker, certificate authority file
//   certfile=PATH keyfile=PATH   a client certificate (needs cafile)
//   queue=N               messages kept while the broker is away (10000)
//   forward=R1[,R2...]    also hand every message to these robots
//
// Topics (T = <prefix>/<robot>):
//   T/out/<from>   every message routed to the plugin, payload its text;
//                  <from> is the sender's identifier with % + # / and
//                  control characters escaped as %XX
//   T/in/#         subscribed: a payload on T/in/<anything> is sent into the
//                  router by the plugin (its routes decide who hears it);
//                  T/in/to/<id> goes to plugin <id> alone. Retained messages
//                  are ignored, so that no old command is replayed.
//                  T/in/to/<this plugin's id> with "?" asks for the counters,
//                  answered on T/counters (not on out/, not forwarded).
//   T/error        "ERROR no plugin <id>" (<id> escaped as in out/) for a
//                  T/in/to/<id> that no plugin (and no client) takes, and
//                  "ERROR too long: <n> bytes (at most 65536)" for a payload
//                  longer than a client's line may be, which never enters
//                  the router; both counted as refused
//   T/status       retained "online" while connected, "offline" (the will,
//                  and on a clean stop)
//   <prefix>/ask   subscribed: the roll call of a ground station, for
//                  brokers whose retained messages a wildcard does not
//                  find (RabbitMQ's): a payload "?" there, or on T/ask for
//                  this robot alone, is answered with the counters on
//                  T/counters: ten answers at once at most, and ten a
//                  second after that
//   <prefix>/<R>/in/from/<robot>/<from>   with forward=R: the same message
//                  handed to robot R's router
// A message "?" to the plugin is not published; the plugin answers the
// sender alone
//   S connected=<0|1> published=<n> received=<n> queued=<n> dropped=<n> reconnects=<n> refused=<n>
// (published: publications acknowledged, one per topic; queued: messages
// waiting and publications not yet acknowledged; refused: commands from the
// broker for no plugin or too long).
//
// While no broker is reachable the plugin keeps the newest `queue`
// messages (each with all its topics: forward does not shorten the queue;
// older ones are dropped and counted), tries again after 0.5 s,
// doubling up to 10 s, and publishes what it kept, in order, once connected.
// It hands each message to the MQTT library once; at QoS 1 the library sends
// it again when an acknowledgement was lost, so a subscriber may see a
// message twice (as QoS 1 allows), never out of order within one connection.
// The session is clean: commands sent to the robot while it is away are not
// kept for it. When the network thread meets an error it cannot go on from
// (poll fails), it says why and the plugin fails (its Main throws), so that
// the server shows it failed and its restart policy applies.
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "application/secret-file.h"
#include "loader/plugin-api.h"
#include "loader/plugin-support.h"
#include "fleet/mqtt-common.h"

namespace {

using namespace Dravon::Plugins;
using Dravon::Mqtt::EscapeTopicLevel;
using Dravon::Mqtt::IsTopicLevel;
using Dravon::Mqtt::Reason;
using tClock = std::chrono::steady_clock;

const int FirstRetryMs = 500;
const int LongestRetryMs = 10000;
const int PollIntervalMs = 100;    // keep-alive work and stop checks
const size_t InFlightLimit = 1000;  // handed to the library, not yet acknowledged
const int GoodbyeWaitMs = 500;     // for the "offline" on a clean stop
const size_t MostPayloadBytes = 64 * 1024;  // the longest line a client may send
// Answers to the roll call: a burst of RollCallBurst, then one per
// RollCallAnswerMs.
const int RollCallBurst = 10;
const int RollCallAnswerMs = 100;

// The library's set-up is not thread-safe and global: counted here, so that
// several instances (in one server) share it.
std::mutex LibraryMutex;
int LibraryUsers = 0;

void UseLibrary() {
  std::lock_guard<std::mutex> Lock(LibraryMutex);
  if (LibraryUsers++ == 0) mosquitto_lib_init();
}

void ReleaseLibrary() {
  std::lock_guard<std::mutex> Lock(LibraryMutex);
  if (--LibraryUsers == 0) mosquitto_lib_cleanup();
}

struct tBrokerAddress {
  std::string Host;
  int Port = 0;
};

struct tSettings {
  std::string Robot, Prefix = "dravon", Username, PasswordFile, CaFile, CertFile, KeyFile;
  std::vector<tBrokerAddress> Brokers;
  int Qos = 1;
  int Keepalive = 30;
  size_t QueueLimit = 10000;
  std::vector<std::string> Forward;
};

class cMqttPlugin final : public PluginAPI {
 public:
  explicit cMqttPlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  ~cMqttPlugin() {
    if (Network.joinable()) {
      Stopping = true;
      Wake();
      Network.join();
    }
    if (Client != nullptr) mosquitto_destroy(Client);
    if (WakeFd >= 0) close(WakeFd);
    if (LibraryReady) ReleaseLibrary();
  }

  const std::string GetPluginName() override { return "mqtt"; }
  const std::string GetPluginAuthor() override { return "Dravon developers"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }

  int ProcessArguments(std::string Arguments) override {
    std::string Error;
    if (!ParseArguments(Arguments, &Error)) {
      Log(LogLevel_Error, Error);
      return 1;
    }
    std::string Password;
    if (!Settings.PasswordFile.empty() &&
        !Dravon::ReadSecretFile(Settings.PasswordFile, "password file", &Password, &Error)) {
      Log(LogLevel_Error, Error);
      return 2;
    }
    if (!SetUpClient(Password, &Error)) {
      Log(LogLevel_Error, Error);
      return 3;
    }
    WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeFd < 0) {
      Log(LogLevel_Error, std::string("no event descriptor: ") + std::strerror(errno));
      return 4;
    }
    try {
      Network = std::thread([this] { Run(); });
    } catch (const std::system_error& Failure) {
      Log(LogLevel_Error, std::string("no network thread: ") + Failure.what());
      return 4;
    }
    return 0;
  }

  int Main() override {
    tMessageData Message;
    for (;;) {
      if (!WaitForMessage(500u)) {
        if (NetworkFailed) throw std::runtime_error(NetworkFailure);
        continue;
      }
      bool Added = false;
      while (GetMessage(&Message)) {
        if (Message.Message == "?") {
          // To the asker alone: through the routes the answer would be
          // published.
          SendMessageTo(Message.From, Counters());
          continue;
        }
        Enqueue(std::move(Message));
        Added = true;
      }
      if (Added) Wake();
    }
  }

 private:
  // One message and every topic it goes to; Next is the first topic not
  // yet handed to the library.
  struct tOutgoing {
    std::vector<std::string> Topics;
    std::string Payload;
    size_t Next = 0;
  };


  bool ParseArguments(const std::string& Arguments, std::string* Error) {
    std::string Broker;
    const std::string Usage =
        " (robot=NAME broker=HOST[:PORT][,...] qos=0|1 keepalive=S prefix=P username=U password_file=PATH cafile=PATH "
        "certfile=PATH keyfile=PATH queue=N forward=ROBOT,...)";
    for (const tArgument& Argument : SplitArguments(Arguments)) {
      const std::string &Word = Argument.Word, &Key = Argument.Key, &Value = Argument.Value;
      bool Good = !Value.empty();
      if (!Good) {
      } else if (Key == "robot") {
        Settings.Robot = Value;
        Good = IsTopicLevel(Value);
      } else if (Key == "broker") {
        Broker = Value;
      } else if (Key == "qos") {
        Good = Value == "0" || Value == "1";
        Settings.Qos = Value == "0" ? 0 : 1;
      } else if (Key == "keepalive") {
        Good = IsDecimal(Value, 5) && std::stoi(Value) >= 5 && std::stoi(Value) <= 65535;
        if (Good) Settings.Keepalive = std::stoi(Value);
      } else if (Key == "prefix") {
        Settings.Prefix = Value;
        Good = IsTopicLevel(Value);
      } else if (Key == "username") {
        Settings.Username = Value;
      } else if (Key == "password_file") {
        Settings.PasswordFile = Value;
      } else if (Key == "cafile") {
        Settings.CaFile = Value;
      } else if (Key == "certfile") {
        Settings.CertFile = Value;
      } else if (Key == "keyfile") {
        Settings.KeyFile = Value;
      } else if (Key == "queue") {
        Good = IsDecimal(Value, 9) && std::stoul(Value) > 0;
        if (Good) Settings.QueueLimit = std::stoul(Value);
      } else if (Key == "forward") {
        std::istringstream Names(Value);
        std::string Name;
        while (Good && std::getline(Names, Name, ','))
          if ((Good = IsTopicLevel(Name))) Settings.Forward.push_back(Name);
      } else {
        *Error = "unknown argument \"" + Word + "\"" + Usage;
        return false;
      }
      if (!Good) {
        *Error = "bad value in \"" + Word + "\"" + Usage;
        return false;
      }
    }
    if (Settings.Robot.empty() || Broker.empty()) {
      *Error = std::string("no ") + (Settings.Robot.empty() ? "robot" : "broker") + " given" + Usage;
      return false;
    }
    std::istringstream Addresses(Broker + ",");
    std::string Address;
    while (std::getline(Addresses, Address, ',')) {
      tBrokerAddress Next;
      size_t Colon = Address.rfind(':');
      Next.Host = Address.substr(0, Colon);
      Next.Port = Settings.CaFile.empty() ? 1883 : 8883;
      if (Colon != std::string::npos) {
        std::string Port = Address.substr(Colon + 1);
        if (!IsDecimal(Port, 5) || std::stoi(Port) < 1 || std::stoi(Port) > 65535) {
          *Error = "bad broker port in \"broker=" + Broker + "\"";
          return false;
        }
        Next.Port = std::stoi(Port);
      }
      if (Next.Host.empty()) {
        *Error = "no broker host in \"broker=" + Broker + "\"";
        return false;
      }
      Settings.Brokers.push_back(Next);
    }
    if (Settings.CertFile.empty() != Settings.KeyFile.empty() || (!Settings.CertFile.empty() && Settings.CaFile.empty())) {
      *Error = "certfile and keyfile go together, and need cafile";
      return false;
    }
    if (!Settings.PasswordFile.empty() && Settings.Username.empty()) {
      *Error = "password_file needs username";
      return false;
    }
    Topic = Settings.Prefix + "/" + Settings.Robot;
    RollCall = Settings.Prefix + "/ask";
    OwnRollCall = Topic + "/ask";
    return true;
  }

  bool SetUpClient(const std::string& Password, std::string* Error) {
    UseLibrary();
    LibraryReady = true;
    const std::string ClientId = Settings.Prefix + "-" + Settings.Robot + "-" + PluginID;
    Client = mosquitto_new(ClientId.c_str(), true, this);
    if (Client == nullptr) {
      *Error = std::string("no MQTT client: ") + std::strerror(errno);
      return false;
    }
    const std::string Status = Topic + "/status";
    const int Will = mosquitto_will_set(Client, Status.c_str(), 7, "offline", 1, true);
    if (Will != MOSQ_ERR_SUCCESS) {
      *Error = "will: " + Reason(Will);
      return false;
    }
    const Dravon::Mqtt::tLogin Login{Settings.Username, Password,          Settings.CaFile,
                                     Settings.CertFile, Settings.KeyFile, !Settings.PasswordFile.empty()};
    if (!Dravon::Mqtt::ConfigureClient(Client, Login, Error)) return false;
    mosquitto_connect_callback_set(Client, [](mosquitto*, void* Self, int Code) {
      static_cast<cMqttPlugin*>(Self)->OnConnect(Code);
    });
    mosquitto_publish_callback_set(Client, [](mosquitto*, void* Self, int Mid) {
      static_cast<cMqttPlugin*>(Self)->OnPublish(Mid);
    });
    mosquitto_message_callback_set(Client, [](mosquitto*, void* Self, const mosquitto_message* Message) {
      static_cast<cMqttPlugin*>(Self)->OnMessage(*Message);
    });
    return true;
  }

  void Wake() {
    uint64_t One = 1;
    if (WakeFd >= 0 && write(WakeFd, &One, sizeof(One)) < 0) {
      // The counter is full, so the network thread is being woken anyway.
    }
  }

  // The message as it will be published (and forwarded); the newest
  // `queue` are kept.
  void Enqueue(tMessageData Message) {
    const std::string From = EscapeTopicLevel(Message.From);
    tOutgoing Outgoing;
    Outgoing.Topics.push_back(Topic + "/out/" + From);
    for (const auto& Robot : Settings.Forward)
      Outgoing.Topics.push_back(Settings.Prefix + "/" + Robot + "/in/from/" + Settings.Robot + "/" + From);
    Outgoing.Payload = std::move(Message.Message);
    std::lock_guard<std::mutex> Lock(QueueMutex);
    Pending.push_back(std::move(Outgoing));
    while (Pending.size() > Settings.QueueLimit) {
      Pending.pop_front();
      ++Dropped;
    }
    PendingCount = Pending.size();
  }

  std::string Counters() {
    return "S connected=" + std::to_string(Connected ? 1 : 0) + " published=" + std::to_string(Published) +
           " received=" + std::to_string(Received) + " queued=" + std::to_string(PendingCount + InFlightCount) +
           " dropped=" + std::to_string(Dropped) + " reconnects=" + std::to_string(Reconnects) +
           " refused=" + std::to_string(Refused);
  }

  // ---- the network thread: the only one that touches the client ----

  void Run() {
    cBackoff Retry(FirstRetryMs, LongestRetryMs);
    auto NextAttempt = tClock::now();
    bool Socket = false, EverConnected = false;
    std::string LastReason;
    while (!Stopping) {
      auto Now = tClock::now();
      if (!Socket && Now >= NextAttempt) {
        const tBrokerAddress& Address = Settings.Brokers[Current];
        // Each attempt names its broker: the library keeps what it holds
        // unacknowledged across connections, to this host or another, and
        // sends it on the new one.
        int Result = mosquitto_connect_async(Client, Address.Host.c_str(), Address.Port, Settings.Keepalive);
        Socket = Result == MOSQ_ERR_SUCCESS;
        if (!Socket) {
          Lost(Reason(Result), &LastReason);
          NextAttempt = Now + std::chrono::milliseconds(NextBroker(&Retry));
        }
      }
      int Fd = mosquitto_socket(Client);
      pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {Fd, static_cast<short>(POLLIN | (mosquitto_want_write(Client) ? POLLOUT : 0)), 0}};
      int Timeout = PollIntervalMs;
      if (!Socket)
        Timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(NextAttempt - tClock::now()).count(), 0, PollIntervalMs));
      if (poll(Fds, Fd >= 0 ? 2 : 1, Timeout) < 0 && errno != EINTR) {
        Fail(std::string("the network thread cannot wait (poll: ") + std::strerror(errno) + ")");
        return;
      }
      if (Fds[0].revents & POLLIN) {
        uint64_t Count;
        // Empty (EAGAIN) when the wake-up was taken already: nothing lost.
        if (read(WakeFd, &Count, sizeof(Count)) < 0 && errno != EAGAIN) Log(LogLevel_Warning, std::string("wake-up: ") + std::strerror(errno));
      }
      int Result = MOSQ_ERR_SUCCESS;
      if (Fd >= 0 && (Fds[1].revents & (POLLIN | POLLERR | POLLHUP))) Result = mosquitto_loop_read(Client, 1);
      if (Result == MOSQ_ERR_SUCCESS && Fd >= 0 && (Fds[1].revents & POLLOUT)) Result = mosquitto_loop_write(Client, 1);
      if (Result == MOSQ_ERR_SUCCESS && Socket) Result = mosquitto_loop_misc(Client);
      if (Socket && (Result != MOSQ_ERR_SUCCESS || mosquitto_socket(Client) < 0)) {
        // Refused, lost or never reached: try again later.
        if (Result == MOSQ_ERR_SUCCESS) Result = MOSQ_ERR_CONN_LOST;
        Socket = false;
        if (Connected) {
          Connected = false;
          Log(LogLevel_Warning, "lost the broker " + Broker() + ": " + Reason(Result));
          LastReason.clear();
        } else {
          Lost(RefusedCode >= 0 ? mosquitto_connack_string(RefusedCode) : Reason(Result), &LastReason);
        }
        RefusedCode = -1;
        ForgetUnacknowledged();
        NextAttempt = tClock::now() + std::chrono::milliseconds(NextBroker(&Retry));
        continue;
      }
      if (Accepted && !Connected) {
        // After the acknowledgement of the connection has been handled in
        // full: the library has resent what it still holds by now, so what
        // is published next comes after it.
        Accepted = false;
        Connected = true;
        Retry.Reset();
        Tried = 0;
        if (EverConnected) ++Reconnects;
        EverConnected = true;
        LastReason.clear();
        Log(LogLevel_Info, "connected to " + Broker());
        const std::string Status = Topic + "/status";
        // A failure here is the connection going again: the loop sees it.
        for (const std::string& Subscription : {Topic + "/in/#", RollCall, OwnRollCall}) {
          int Subscribed = mosquitto_subscribe(Client, nullptr, Subscription.c_str(), Settings.Qos);
          if (Subscribed != MOSQ_ERR_SUCCESS)
            Log(LogLevel_Warning, "cannot subscribe to " + Subscription + ": " + Reason(Subscribed));
        }
        int Online = mosquitto_publish(Client, nullptr, Status.c_str(), 6, "online", 1, true);
        if (Online != MOSQ_ERR_SUCCESS) Log(LogLevel_Warning, "cannot publish " + Status + ": " + Reason(Online));
      }
      if (Connected) Pump();
    }
    if (Connected) Goodbye();
  }

  std::string Broker() const {
    return Settings.Brokers[Current].Host + ":" + std::to_string(Settings.Brokers[Current].Port);
  }

  // Moves on to the next broker of the list; the time to wait before trying
  // it: none until every broker has been tried once since the last
  // connection, then the back-off's.
  int NextBroker(cBackoff* Retry) {
    Current = (Current + 1) % Settings.Brokers.size();
    if (++Tried < Settings.Brokers.size()) return 0;
    Tried = 0;
    return Retry->Next();
  }

  // Says why the broker cannot be reached, once for each new reason, so
  // that a plugin retrying for hours does not fill the log.
  void Lost(const std::string& Why, std::string* LastReason) {
    if (Why == *LastReason) return;
    *LastReason = Why;
    Log(LogLevel_Warning, "cannot connect to " + Broker() + ": " + Why + " (trying again)");
  }

  // Hands waiting messages to the library, oldest first, while the window of
  // unacknowledged ones has room.
  void Pump() {
    while (InFlight.size() < InFlightLimit) {
      tOutgoing Next;
      {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        if (Pending.empty()) break;
        Next = std::move(Pending.front());
        Pending.pop_front();
        PendingCount = Pending.size();
      }
      const bool More = PublishEach(&Next);
      if (Next.Next < Next.Topics.size()) {
        // Kept for the next connection: the topics handed over so far are
        // not handed over again.
        std::lock_guard<std::mutex> Lock(QueueMutex);
        Pending.push_front(std::move(Next));
        PendingCount = Pending.size();
      }
      if (!More) break;
    }
  }

  // Hands the message to the library for each of its topics still to go
  // (Message->Next says how far it got); false when the connection was found
  // gone, so that nothing more is handed over until it is back.
  bool PublishEach(tOutgoing* Message) {
    while (Message->Next < Message->Topics.size()) {
      const std::string& TopicName = Message->Topics[Message->Next];
      // At QoS 0 the library may report the message sent before it returns.
      int Mid = 0;
      Publishing = true;
      SentAtOnce = false;
      int Result = mosquitto_publish(Client, &Mid, TopicName.c_str(), static_cast<int>(Message->Payload.size()),
                                     Message->Payload.data(), Settings.Qos, false);
      Publishing = false;
      // Not taken: kept. (At QoS 1 the library keeps a message it could not
      // send yet, and sends it later.)
      if (Result == MOSQ_ERR_NO_CONN && Settings.Qos == 0) return false;
      ++Message->Next;
      // At QoS 1 the library has stored the message before it tries to
      // write it: when the write finds the connection gone, the library
      // still holds the message and sends it after the reconnection.
      const bool ConnectionGone = Result == MOSQ_ERR_NO_CONN || Result == MOSQ_ERR_CONN_LOST ||
                                  Result == MOSQ_ERR_ERRNO || Result == MOSQ_ERR_TLS;
      if (Result != MOSQ_ERR_SUCCESS && (!ConnectionGone || Settings.Qos == 0)) {
        ++Dropped;  // refused by the library (too large, a bad topic), or lost at QoS 0
        if (!ConnectionGone) SayLimited("cannot publish on " + EscapeTopicLevel(TopicName) + ": " + Reason(Result));
      } else if (SentAtOnce) {
        ++Published;
      } else {
        InFlight.insert(Mid);
        InFlightCount = InFlight.size();
      }
      if (ConnectionGone) return false;
    }
    return true;
  }

  // At QoS 0 the library forgets what it had not sent yet when the
  // connection goes: those messages are lost. At QoS 1 it sends them again.
  void ForgetUnacknowledged() {
    if (Settings.Qos != 0) return;
    Dropped += InFlight.size();
    InFlight.clear();
    InFlightCount = 0;
  }

  // A clean stop: what waits is published, then "offline"; at most
  // GoodbyeWaitMs for the acknowledgements.
  void Goodbye() {
    Pump();
    const std::string Status = Topic + "/status";
    int Mid = 0;
    if (mosquitto_publish(Client, &Mid, Status.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
      GoodbyeMid = Mid;
      auto Deadline = tClock::now() + std::chrono::milliseconds(GoodbyeWaitMs);
      while ((GoodbyeMid != 0 || !InFlight.empty()) && tClock::now() < Deadline && mosquitto_socket(Client) >= 0) {
        pollfd Fd{mosquitto_socket(Client), static_cast<short>(POLLIN | (mosquitto_want_write(Client) ? POLLOUT : 0)), 0};
        if (poll(&Fd, 1, 50) < 0 && errno != EINTR) break;
        if ((Fd.revents & (POLLIN | POLLERR | POLLHUP)) && mosquitto_loop_read(Client, 1) != MOSQ_ERR_SUCCESS) break;
        if ((Fd.revents & POLLOUT) && mosquitto_loop_write(Client, 1) != MOSQ_ERR_SUCCESS) break;
        Pump();
      }
    }
    mosquitto_disconnect(Client);
    while (mosquitto_socket(Client) >= 0 && mosquitto_want_write(Client) &&
           mosquitto_loop_write(Client, 1) == MOSQ_ERR_SUCCESS) {
    }
  }

  // ---- callbacks, on the network thread ----

  void OnConnect(int Code) {
    if (Code == 0)
      Accepted = true;
    else
      RefusedCode = Code;
  }

  void OnPublish(int Mid) {
    if (Mid == GoodbyeMid) {
      GoodbyeMid = 0;
    } else if (Publishing) {
      SentAtOnce = true;
    } else if (InFlight.erase(Mid) != 0) {  // else the status, or counted as lost
      ++Published;
      InFlightCount = InFlight.size();
    }
  }

  void OnMessage(const mosquitto_message& Message) {
    if (Message.retain) return;  // stored earlier: never replay a command
    const std::string TopicName = Message.topic;
    if (TopicName == RollCall || TopicName == OwnRollCall) {
      if (Message.payloadlen == 1 && *static_cast<const char*>(Message.payload) == '?') AnswerRollCall();
      return;
    }
    const std::string To = Topic + "/in/to/";
    ++Received;
    const size_t Length = static_cast<size_t>(Message.payloadlen);
    if (Length > MostPayloadBytes) {
      // Into the router it would reach every client that hears the bridge
      // as one line longer than a client may send, and cut slow readers.
      ++Refused;
      SayLimited("refused a payload of " + std::to_string(Length) + " bytes on " + TopicName +
                 ": longer than " + std::to_string(MostPayloadBytes));
      Reply("/error", "ERROR too long: " + std::to_string(Length) + " bytes (at most " +
                          std::to_string(MostPayloadBytes) + ")");
      return;
    }
    const std::string Payload(static_cast<const char*>(Message.payload), Length);
    if (TopicName.compare(0, To.size(), To) == 0) {
      const std::string Plugin = PercentDecoded(TopicName.substr(To.size()));
      if (Plugin == PluginID && Payload == "?") {
        // Answered to the broker alone: through the plugin's own box the
        // answer would be published on out/ and forwarded.
        Reply("/counters", Counters());
      } else if (!SendMessageTo(Plugin, Payload)) {
        ++Refused;
        SayLimited("no plugin " + EscapeTopicLevel(Plugin) + " for a command from the broker");
        Reply("/error", "ERROR no plugin " + EscapeTopicLevel(Plugin));
      }
    } else {
      SendMessage(Payload);
    }
  }

  // The counters on T/counters, while the answers' allowance lasts: a roll
  // call reaches every robot, and a peer that floods it must not make the
  // fleet flood the broker back. The allowance (RollCallBurst answers) comes
  // back at one answer per RollCallAnswerMs.
  void AnswerRollCall() {
    const auto Now = tClock::now();
    const auto Interval = std::chrono::milliseconds(RollCallAnswerMs);
    // The time at which the allowance is whole again, no earlier than now.
    RollCallFull = std::max(RollCallFull, Now);
    if (RollCallFull - Now > Interval * (RollCallBurst - 1)) {
      SayLimited("roll calls on " + RollCall + " and " + OwnRollCall + " come faster than " +
                 std::to_string(1000 / RollCallAnswerMs) + " a second: not all are answered");
      return;
    }
    RollCallFull += Interval;
    Reply("/counters", Counters());
  }

  // Publishes on T<Level>, not retained; a failure is the connection
  // going, which the loop sees.
  void Reply(const char* Level, const std::string& Payload) {
    const std::string Name = Topic + Level;
    int Result = mosquitto_publish(Client, nullptr, Name.c_str(), static_cast<int>(Payload.size()), Payload.data(),
                                   Settings.Qos, false);
    if (Result != MOSQ_ERR_SUCCESS) SayLimited("cannot publish on " + Name + ": " + Reason(Result));
  }

  // Says Text at most once a second, with the number held back since.
  // Network thread only.
  void SayLimited(std::string Text) {
    if (Limit.Pass(&Text)) Log(LogLevel_Warning, Text);
  }

  // The network thread cannot go on: it says why, and Main fails.
  void Fail(const std::string& Why) {
    Log(LogLevel_Error, Why);
    NetworkFailure = Why;
    NetworkFailed = true;
  }

  tSettings Settings;
  std::string Topic;  // <prefix>/<robot>
  std::string RollCall;     // <prefix>/ask
  std::string OwnRollCall;  // <prefix>/<robot>/ask
  mosquitto* Client = nullptr;
  bool LibraryReady = false;
  int WakeFd = -1;
  std::thread Network;
  std::atomic<bool> Stopping{false};

  // Network thread only.
  size_t Current = 0;  // the broker of the list tried or connected to
  size_t Tried = 0;    // brokers tried since the last connection, in this round
  tClock::time_point RollCallFull;  // when the roll call's allowance is whole again
  bool Accepted = false;
  int RefusedCode = -1;
  int GoodbyeMid = 0;
  bool Publishing = false, SentAtOnce = false;
  cLogLimit Limit;
  std::string NetworkFailure;  // set before NetworkFailed
  std::set<int> InFlight;  // message ids handed to the library, not yet acknowledged

  std::mutex QueueMutex;  // guards Pending
  std::deque<tOutgoing> Pending;

  // Read by the counters' answer on the plugin's thread.
  std::atomic<bool> Connected{false};
  std::atomic<bool> NetworkFailed{false};
  std::atomic<unsigned long long> Published{0}, Received{0}, Dropped{0}, Reconnects{0}, Refused{0};
  std::atomic<size_t> PendingCount{0}, InFlightCount{0};
};

}  // namespace

DRAVON_PLUGIN(cMqttPlugin)
// What it hears goes to the broker, never back into the router: routes may
// lead both ways between the bridge and a plugin.
DRAVON_PLUGIN_TRAITS(Dravon::Plugins::PluginTrait_DoesNotRelay)
