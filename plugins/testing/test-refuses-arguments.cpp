// Takes "good" alone (else result 3).
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  // The match is exact: "good" with a space after it gives 3, and so does an empty string.
  int ProcessArguments(std::string Arguments) override { return Arguments == "good" ? 0 : 3; }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
