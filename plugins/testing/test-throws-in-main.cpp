// Main throws.
#include <stdexcept>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  // Thrown by the first statement, so this Main waits for no message and reads none.
  int Main() override { throw std::runtime_error("sensor read failed"); }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
