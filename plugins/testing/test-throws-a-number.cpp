// Main throws what is no exception class.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override { throw 42; }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
