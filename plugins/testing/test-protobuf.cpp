// A typed channel in a binary encoding: /<id>/reading, dravon.test.Reading
// in protobuf, its schema a FileDescriptorSet and its message made by
// protoc at build time (protobuf/reading.proto, protobuf/reading.txt).
// "pub" publishes the message and answers "published 1|0".
#include <string>

#include "plugins/testing/test-plugin.h"
#include "reading-data.h"

namespace {

using namespace Dravon::Plugins;

class cPlugin final : public TestPlugins::cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int ProcessArguments(std::string) override {
    std::string Why;
    Channel = AdvertiseChannel("reading", "dravon.test.Reading", "protobuf",
                               std::string(reinterpret_cast<const char*>(ReadingSchema), ReadingSchemaSize), "protobuf",
                               &Why);
    if (Channel == 0) Log(LogLevel_Error, "reading refused: " + Why);
    return Channel == 0 ? 1 : 0;
  }
  int Main() override {
    tMessageData Message;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Message))
        if (Message.Message == "pub") {
          const bool Done =
              Publish(Channel, std::string(reinterpret_cast<const char*>(ReadingMessage), ReadingMessageSize));
          SendMessageTo(Message.From, std::string("published ") + (Done ? "1" : "0"));
        }
    }
  }

 private:
  uint32_t Channel = 0;
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
