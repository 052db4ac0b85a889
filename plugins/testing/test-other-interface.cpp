// Built for an interface this server does not know.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion + 1; }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
