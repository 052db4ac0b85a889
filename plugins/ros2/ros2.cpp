// The ROS 2 bridge: the robot's plugins as ROS 2 topics over DDS (Eclipse
// Cyclone DDS, behind dds-link.h), and ROS 2 commands to them.
//
//   dravon-server -p ros2 -f ros2.so -a "domain=0 interface=127.0.0.1"
//
// Out to ROS 2 (a writer per topic, made with its first message):
//   each text message routed to this plugin   std_msgs/msg/String on /<prefix>/<sender>
//   each typed channel of a known schema      its ROS 2 type on /<prefix><channel topic>,
//                                             by the table Conversions below:
//       foxglove.LocationFix (json)  ->  sensor_msgs/msg/NavSatFix (/dravon/gps/fix)
// In from ROS 2:
//   std_msgs/msg/String on /<prefix>/<id>/cmd  ->  TO <id> <text>, checked as a
//   line client's would be (an identifier a client could address, one line
//   of at most 4096 bytes); refused and counted otherwise, or when there is
//   no plugin <id>.
// A ROS name takes letters, digits and '_': every other byte of an
// identifier is '_' in its topics (front-gps is /dravon/front_gps), and a
// command on /dravon/front_gps/cmd goes to the plugin seen under that name.
// A ROS topic /a/b is the DDS topic rt/a/b; the types are ROS 2's DDS names
// (std_msgs::msg::dds_::String_), XCDR1; the QoS ROS 2's default (reliable,
// volatile, keep last 10) unless the arguments say otherwise.
//
// Arguments, key=value separated by spaces, all optional: domain=<0..232>
// (0), prefix=<name> (dravon), interface=<address> (the network interface
// DDS uses; 127.0.0.1 when ROS_LOCALHOST_ONLY=1 or
// ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST, as ROS 2 does; the default: every
// interface DDS picks), qos=reliable|best_effort, depth=<1..10000> (10).
//
// The server is the ROS 2 node /<prefix> on ros_discovery_info (what "ros2
// node list" reads, with ROS 2 Iron's and later's 16-byte identifiers).
//
// "?" answers "S published=<n> received=<n> refused=<n> incompatible=<n>
// readers=<n> writers=<n>" (incompatible: remote readers or writers whose QoS
// does not match, each also logged; readers: remote readers matched by this
// plugin's writers; writers: remote writers matched by its command readers). The plugin does
// not relay: what it hears goes to DDS, what DDS says goes to one plugin.
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "loader/plugin-api.h"
#include "loader/plugin-support.h"
#include "plugins/ros2/dds-link.h"

namespace {

using namespace Dravon::Plugins;
using Dravon::Ros2::cDdsLink;
using Dravon::Ros2::tDdsSettings;
using Dravon::Ros2::tNavSatFix;

const size_t MostCommandBytes = 4096;

// A typed channel's JSON as the ROS 2 message of its row: false when the
// JSON lacks what the message needs.
bool LocationFixToNavSatFix(const std::string& Data, tNavSatFix* Fix) {
  const nlohmann::json Json = nlohmann::json::parse(Data, nullptr, false);
  if (!Json.is_object()) return false;
  auto Number = [&](const char* Name, double* Value) {
    auto Found = Json.find(Name);
    if (Found == Json.end() || !Found->is_number()) return false;
    *Value = Found->get<double>();
    return std::isfinite(*Value);
  };
  if (!Number("latitude", &Fix->Latitude) || !Number("longitude", &Fix->Longitude)) return false;
  if (!Number("altitude", &Fix->Altitude)) Fix->Altitude = NAN;
  const auto Stamp = Json.find("timestamp");
  if (Stamp != Json.end() && Stamp->is_object()) {
    Fix->Seconds = Stamp->value("sec", 0LL);
    Fix->Nanoseconds = Stamp->value("nsec", 0u);
  }
  Fix->FrameID = Json.value("frame_id", std::string());
  const auto Covariance = Json.find("position_covariance");
  if (Covariance != Json.end() && Covariance->is_array() && Covariance->size() == 9)
    for (size_t Index = 0; Index < 9; ++Index)
      Fix->Covariance[Index] = (*Covariance)[Index].is_number() ? (*Covariance)[Index].get<double>() : 0.0;
  Fix->CovarianceType = static_cast<uint8_t>(Json.value("position_covariance_type", 0));
  return true;
}

// ID as a part of a ROS name.
std::string RosName(const std::string& ID) {
  std::string Name = ID.empty() ? "_" : ID;
  for (char& Byte : Name)
    if (!std::isalnum(static_cast<unsigned char>(Byte)) && Byte != '_' && Byte != '/') Byte = '_';
  return Name;
}

// Whether Text is a command a line client could send to a plugin: one line
// of at most MostCommandBytes, without NUL.
bool IsOneLine(const std::string& Text) {
  return Text.size() <= MostCommandBytes && Text.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

class cRos2Plugin final : public PluginAPI {
 public:
  explicit cRos2Plugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  const std::string GetPluginName() override { return "ros2"; }
  const std::string GetPluginAuthor() override { return "Dravon developers"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }

  int ProcessArguments(std::string Arguments) override {
    tDdsSettings Settings;
    for (const tArgument& Argument : SplitArguments(Arguments)) {
      const std::string &Key = Argument.Key, &Value = Argument.Value;
      bool Good = !Value.empty();
      if (!Good) {
      } else if (Key == "domain") {
        Good = IsDecimal(Value, 3) && std::stoi(Value) <= 232;  // beyond, DDS's port numbers overflow
        if (Good) Settings.Domain = static_cast<uint32_t>(std::stoi(Value));
      } else if (Key == "prefix") {
        Good = Value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string::npos;
        Prefix = Value;
      } else if (Key == "interface") {
        Settings.Interface = Value;
      } else if (Key == "qos") {
        Good = Value == "reliable" || Value == "best_effort";
        Settings.Reliable = Value == "reliable";
      } else if (Key == "depth") {
        Good = IsDecimal(Value, 5) && std::stoi(Value) >= 1 && std::stoi(Value) <= 10000;
        if (Good) Settings.Depth = std::stoi(Value);
      } else {
        Log(LogLevel_Error, "unknown argument \"" + Argument.Word +
                                "\" (domain=N prefix=NAME interface=ADDRESS qos=reliable|best_effort depth=N)");
        return 1;
      }
      if (!Good) {
        Log(LogLevel_Error, "bad value in \"" + Argument.Word + "\"");
        return 1;
      }
    }
    Settings.TakeRosEnvironment();
    std::string Why;
    Link.reset(new cDdsLink(Settings));
    if (!Link->Open(Prefix, &Why)) {
      Log(LogLevel_Error, "DDS cannot start: " + Why);
      return 2;
    }
    // Every typed channel, now and later: the table says which it carries.
    if (!SubscribeChannel("*", &Why)) Log(LogLevel_Warning, "no typed channels: " + Why);
    Log(LogLevel_Info, "DDS domain " + std::to_string(Settings.Domain) + ", topics under /" + Prefix + ", " +
                           Link->Describe());
    // Commands are handled as they arrive, on DDS's receiving threads; a
    // thread of the plugin's own finds their topics and QoS mismatches.
    Link->HandleCommands("rt/" + Prefix + "/", "/cmd",
                         [this](const std::string& ID, const std::string& Text) { Command(ID, Text); });
    try {
      Reader = std::thread([this] { ReadDds(); });
    } catch (const std::system_error& Failure) {
      Log(LogLevel_Error, std::string("no DDS thread: ") + Failure.what());
      return 4;
    }
    return 0;
  }

  ~cRos2Plugin() {
    if (Reader.joinable()) {
      Stopping = true;
      Link->Wake();
      Reader.join();
    }
    Link.reset();  // no command handler runs past here
  }

  int Main() override {
    tMessageData Message;
    tChannelMessage Typed;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Message)) {
        if (Message.Message == "?") {
          SendMessageTo(Message.From, Counters());
          continue;
        }
        if (Link->PublishString(Topic(Message.From), Message.Message)) ++Published;
      }
      while (GetChannelMessage(&Typed)) Convert(Typed);
    }
  }

 private:
  // The DDS thread: command topics that appear, and QoS mismatches.
  void ReadDds() {
    while (!Stopping) {
      Link->Wait(100);
      Link->FindCommandTopics();
      Link->TakeIncompatible([this](const std::string& Topic, const std::string& Policy) {
        ++Incompatible;
        std::string Text = "a ROS 2 peer on " + Topic + " does not match this plugin's QoS (" + Policy +
                           "): nothing passes between them (qos= and depth= set this plugin's)";
        if (QosLimit.Pass(&Text)) Log(LogLevel_Warning, Text);
      });
    }
  }

  // The DDS topic of Sender's messages; Sender is known by that name from now on.
  std::string Topic(const std::string& Sender) {
    const std::string Name = RosName(Sender);
    if (Name != Sender) {
      std::lock_guard<std::mutex> Lock(NamesMutex);
      Names.emplace(Name, Sender);
    }
    return "rt/" + Prefix + "/" + Name;
  }
  // The identifier behind a ROS name (the name itself when none was seen).
  std::string IdentifierOf(const std::string& Name) {
    std::lock_guard<std::mutex> Lock(NamesMutex);
    auto Found = Names.find(Name);
    return Found == Names.end() ? Name : Found->second;
  }

  void Convert(const tChannelMessage& Message) {
    if (Message.SchemaName == "foxglove.LocationFix" && Message.MessageEncoding == "json") {
      tNavSatFix Fix;
      if (!LocationFixToNavSatFix(Message.Data, &Fix)) {
        ++Refused;
        std::string Text = "a foxglove.LocationFix on " + Message.Topic + " without its latitude and longitude";
        if (ConvertLimit.Pass(&Text)) Log(LogLevel_Warning, Text);
        return;
      }
      Topic(Message.From);  // its commands come back under its name
      if (Link->PublishNavSatFix("rt/" + Prefix + RosName(Message.Topic), Fix)) ++Published;
    }
  }

  void Command(const std::string& Name, const std::string& Text) {
    ++Received;
    const std::string ID = IdentifierOf(Name);
    std::string Why;
    if (!IsAddressable(ID))
      Why = "an identifier no client could address";
    else if (!IsOneLine(Text))
      Why = "more than one line of at most " + std::to_string(MostCommandBytes) + " bytes";
    else if (!SendMessageTo(ID, Text))
      Why = "no plugin " + ID;
    if (!Why.empty()) Refuse("a command for " + ID + " refused: " + Why);
  }

  void Refuse(std::string Text) {
    ++Refused;
    bool Say = false;
    {
      std::lock_guard<std::mutex> Lock(LimitMutex);
      Say = Limit.Pass(&Text);
    }
    if (Say) Log(LogLevel_Warning, Text);
  }

  static bool IsAddressable(const std::string& ID) {
    if (ID.empty()) return false;
    for (char Byte : ID)
      if (static_cast<unsigned char>(Byte) <= 0x20 || Byte == 0x7f) return false;
    return true;
  }

  std::string Counters() {
    return "S published=" + std::to_string(Published.load()) + " received=" + std::to_string(Received.load()) +
           " refused=" + std::to_string(Refused.load()) + " incompatible=" + std::to_string(Incompatible.load()) + " readers=" + std::to_string(Link->MatchedReaders()) +
           " writers=" + std::to_string(Link->MatchedWriters());
  }

  std::string Prefix = "dravon";
  std::unique_ptr<cDdsLink> Link;
  std::atomic<unsigned long> Published{0}, Received{0}, Refused{0}, Incompatible{0};
  std::mutex LimitMutex;
  cLogLimit Limit;            // the command handlers', guarded by LimitMutex
  cLogLimit QosLimit;         // the DDS thread's
  cLogLimit ConvertLimit;     // Main's
  std::thread Reader;
  std::atomic<bool> Stopping{false};
  std::mutex NamesMutex;
  std::map<std::string, std::string> Names;  // ROS name -> identifier, where they differ; guarded by NamesMutex
};

}  // namespace

DRAVON_PLUGIN(cRos2Plugin)
DRAVON_PLUGIN_TRAITS(Dravon::Plugins::PluginTrait_DoesNotRelay)
