// "<to> <text>": sends the text to plugin <to> alone and reports "sent 1"
// or "sent 0".
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    return EachMessage([this](const std::string& Text) {
      size_t Space = Text.find(' ');
      bool Sent = SendMessageTo(Text.substr(0, Space), Space == std::string::npos ? "" : Text.substr(Space + 1));
      SendMessage(Sent ? "sent 1" : "sent 0");
    });
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
