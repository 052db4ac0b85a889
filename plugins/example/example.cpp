// The example plugin: answers every message it receives with the same text.
// A demo of the plugin interface and a peer for tests.
//
//   dravon-server -p echo -f example.so
#include "loader/plugin-api.h"

namespace {

using namespace Dravon::Plugins;

class cExamplePlugin final : public PluginAPI {
 public:
  explicit cExamplePlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  const std::string GetPluginName() override { return "example"; }
  const std::string GetPluginAuthor() override { return "Dravon developers"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }
  int ProcessArguments(std::string) override { return 0; }

  int Main() override {
    std::string Text;
    for (;;) {
      WaitForMessage();  // where the server's cancellation ends the plugin
      while (GetMessage(&Text)) SendMessage(Text);
    }
  }
};

}  // namespace

DRAVON_PLUGIN(cExamplePlugin)
