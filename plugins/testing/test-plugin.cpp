// One source, built once per kind of test plugin (TEST_PLUGIN_<KIND>).
#include "loader/plugin-api.h"

#if defined(TEST_PLUGIN_NO_ENTRY_POINTS)

// An ordinary shared object: no plugin entry points.
extern "C" __attribute__((visibility("default"))) int TestPluginAnswer() { return 42; }

#else

namespace {

using namespace Dravon::Plugins;

class cTestPlugin final : public PluginAPI {
 public:
  explicit cTestPlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  const std::string GetPluginName() override { return "test"; }
  const std::string GetPluginAuthor() override { return "Dravon tests"; }
  unsigned int GetPluginVersion() override { return 3; }
#if defined(TEST_PLUGIN_OTHER_INTERFACE)
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion + 1; }
#else
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }
#endif

#if defined(TEST_PLUGIN_REFUSES_ARGUMENTS)
  int ProcessArguments(std::string Arguments) override { return Arguments == "good" ? 0 : 3; }
#else
  int ProcessArguments(std::string) override { return 0; }
#endif

  int Main() override {
#if defined(TEST_PLUGIN_RETURNS_AT_ONCE)
    return 5;
#elif defined(TEST_PLUGIN_SPINNER)
    // Never reaches a cancellation point.
    volatile unsigned long Counter = 0;
    for (;;) Counter = Counter + 1;
#else
    for (;;) WaitForMessage();
#endif
  }
};

}  // namespace

#if defined(TEST_PLUGIN_NULL_INSTANCE)
DRAVON_PLUGIN_EXPORT PluginAPI* CreatePlugin(tPluginID) { return nullptr; }
DRAVON_PLUGIN_EXPORT void DestroyPlugin(PluginAPI* Plugin) { delete static_cast<cTestPlugin*>(Plugin); }
#else
DRAVON_PLUGIN(cTestPlugin)
#endif

#endif
