// Written for interface 1: the server gives it no timed wait and no
// addressed send.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  unsigned int GetPluginAPIVersion() override { return 1; }
  int Main() override {
    // The timed wait and the addressed send have no host function here:
    // false at once, every time.
    if (WaitForMessage(100000u)) return 9;
    if (SendMessageTo(PluginID, "lost")) return 8;
    return Echo();
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
