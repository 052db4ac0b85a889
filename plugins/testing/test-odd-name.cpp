// A name that would forge a line of a reply and clear a terminal.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  const std::string GetPluginName() override { return "odd\nPLUGIN-forged\r\x1b[2J"; }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
