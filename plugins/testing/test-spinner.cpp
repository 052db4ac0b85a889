// Never reaches a cancellation point.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    // volatile makes each read and write of Counter count, so the loop stays although nothing uses
    // its result.
    volatile unsigned long Counter = 0;
    for (;;) Counter = Counter + 1;
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
