// As if built for a 32-bit server with the old string ABI.
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
};

}  // namespace

DRAVON_PLUGIN_ENTRY_POINTS(cPlugin)
namespace {
constexpr Dravon::Plugins::tPluginBuildStamp WrongStamp() {
  Dravon::Plugins::tPluginBuildStamp Stamp = Dravon::Plugins::CurrentBuildStamp();
  Stamp.PointerSize = Stamp.PointerSize == 4 ? 8 : 4;
  Stamp.Cxx11StringAbi = Stamp.Cxx11StringAbi == 0 ? 1 : 0;
  return Stamp;
}
}  // namespace
DRAVON_PLUGIN_BUILD_STAMP(WrongStamp())
