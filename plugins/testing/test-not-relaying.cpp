// Says it never sends on what it hears.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
DRAVON_PLUGIN_TRAITS(Dravon::Plugins::PluginTrait_DoesNotRelay)
