// Reports each wait of 200 ms: "timeout <ms>" or "message <ms> <text>".
#include <chrono>
#include <string>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    using tClock = std::chrono::steady_clock;
    for (;;) {
      // steady_clock does not jump when the system's time is set, so Waited is true elapsed time.
      auto Start = tClock::now();
      bool Got = WaitForMessage(200u);
      long Waited = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now() - Start).count());
      std::string Text;
      // A wait that ended early but leaves nothing to read reports nothing; the next turn starts a
      // new wait with a new Start.
      if (!Got)
        SendMessage("timeout " + std::to_string(Waited));
      else if (GetMessage(&Text))
        SendMessage("message " + std::to_string(Waited) + " " + Text);
    }
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
