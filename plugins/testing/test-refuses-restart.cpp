// A device that is gone at the first restart and back at the second: its
// first Main fails, its second ProcessArguments refuses.
#include <stdexcept>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int ProcessArguments(std::string) override {
    static int Calls = 0;
    return ++Calls == 2 ? 3 : 0;
  }
  int Main() override {
    static int Runs = 0;
    if (++Runs == 1) throw std::runtime_error("device lost");
    return Echo();
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
