// Floods: "flood <n>" sends the texts m0 .. m<n-1> at once, as fast as the
// host takes them (what a benchmark needs of a sender inside the server).
#include <cstdlib>
#include <string>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    return EachMessage([this](const std::string& Text) {
      if (Text.compare(0, 6, "flood ") != 0) return;
      const long Count = std::atol(Text.c_str() + 6);
      for (long Index = 0; Index < Count; ++Index) SendMessage("m" + std::to_string(Index));
    });
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
