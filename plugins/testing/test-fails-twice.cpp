// Main fails its first two runs, then echoes (the runs are counted across
// instances: a restart creates a new one).
#include <stdexcept>
#include <string>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    static int Runs = 0;
    if (++Runs <= 2) throw std::runtime_error("run " + std::to_string(Runs) + " failed");
    return Echo();
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
