// Main returns 5 at once.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override { return 5; }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
