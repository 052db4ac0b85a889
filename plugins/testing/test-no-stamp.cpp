// Hand-written entry points, as plugins of older builds have them: no build stamp.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
};

}  // namespace

DRAVON_PLUGIN_ENTRY_POINTS(cPlugin)
