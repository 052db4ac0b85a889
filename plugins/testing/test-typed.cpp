// Typed channels, driven by the text it hears (each answer to the sender
// alone):
//   adv <topic> <schema name>   advertises <topic> (JSON, a JSON Schema that
//                               takes any object): "channel <n>" or
//                               "refused <why>"
//   pub <n> <time> <json>       publishes <json> on channel <n> with the data
//                               time <time> (ns; 0: none): "published 1|0"
//   sub <topic>                 subscribes <topic> ("*": all): "subscribed"
//                               or "refused <why>"
// Each typed message it hears, it says to whoever sent the last command:
//   "got <from> <topic> <schema name> <encoding> <time> <data>".
// At the start it advertises "pose" (schema dravon.test.Pose) when its
// arguments say "pose".
#include <cstdlib>
#include <sstream>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace Dravon::Plugins;

const char* const AnyObject = R"({"type":"object"})";

class cPlugin final : public TestPlugins::cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int ProcessArguments(std::string Arguments) override {
    if (Arguments == "pose") {
      std::string Why;
      if (AdvertiseChannel("pose", "dravon.test.Pose", "jsonschema", AnyObject, "json", &Why) == 0) {
        Log(LogLevel_Error, "pose refused: " + Why);
        return 1;
      }
    }
    return 0;
  }
  int Main() override {
    tMessageData Message;
    tChannelMessage Typed;
    std::string Asker;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Message)) {
        Asker = Message.From;
        SendMessageTo(Asker, Answer(Message.Message));
      }
      while (GetChannelMessage(&Typed))
        SendMessageTo(Asker, "got " + Typed.From + " " + Typed.Topic + " " + Typed.SchemaName + " " +
                                 Typed.MessageEncoding + " " + std::to_string(Typed.TimeNs) + " " + Typed.Data);
    }
  }

 private:
  std::string Answer(const std::string& Command) {
    std::istringstream Words(Command);
    std::string Verb, First, Second;
    Words >> Verb >> First;
    std::string Why;
    if (Verb == "adv") {
      Words >> Second;
      const uint32_t Channel = AdvertiseChannel(First, Second, "jsonschema", AnyObject, "json", &Why);
      return Channel != 0 ? "channel " + std::to_string(Channel) : "refused " + Why;
    }
    if (Verb == "pub") {
      Words >> Second;
      std::string Data;
      std::getline(Words, Data);
      if (!Data.empty() && Data[0] == ' ') Data.erase(0, 1);
      const bool Done = Publish(static_cast<uint32_t>(std::strtoul(First.c_str(), nullptr, 10)), Data,
                                std::strtoull(Second.c_str(), nullptr, 10));
      return std::string("published ") + (Done ? "1" : "0");
    }
    if (Verb == "sub") return SubscribeChannel(First, &Why) ? "subscribed" : "refused " + Why;
    return "what? " + Command;
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
