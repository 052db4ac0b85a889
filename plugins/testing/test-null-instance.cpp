// CreatePlugin returns no instance.
#include "plugins/testing/test-plugin.h"

namespace {

class cPlugin final : public TestPlugins::cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
};

}  // namespace

DRAVON_PLUGIN_EXPORT Dravon::Plugins::PluginAPI* CreatePlugin(Dravon::Plugins::tPluginID) { return nullptr; }
DRAVON_PLUGIN_EXPORT void DestroyPlugin(Dravon::Plugins::PluginAPI* Plugin) { delete static_cast<cPlugin*>(Plugin); }
