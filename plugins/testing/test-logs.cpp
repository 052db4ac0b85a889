// "<level> <text>": logs the text at that level, then says "logged".
#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    return EachMessage([this](const std::string& Text) {
      const std::string Level = Text.substr(0, Text.find(' '));
      const std::string Line = Text.find(' ') == std::string::npos ? "" : Text.substr(Text.find(' ') + 1);
      Log(Level == "error"     ? LogLevel_Error
          : Level == "warning" ? LogLevel_Warning
          : Level == "info"    ? LogLevel_Info
                               : LogLevel_Debug,
          Line);
      SendMessage("logged");
    });
  }
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
