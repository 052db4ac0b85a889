// A device that takes its time to open: ProcessArguments takes 500 ms.
#include <chrono>
#include <thread>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int ProcessArguments(std::string) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return 0;
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
