// ProcessArguments throws on what is not a number (std::stoi).
#include <string>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int ProcessArguments(std::string Arguments) override { return std::stoi(Arguments); }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
