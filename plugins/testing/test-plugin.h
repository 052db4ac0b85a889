// The test plugins' common part: a plugin named "test" (version 3, by
// "Dravon tests", of this interface) that takes any arguments and whose
// Main waits for ever; each test plugin (one source file each beside this)
// changes what it is about. Built only for tests.
#ifndef DRAVON_PLUGINS_TESTING_TEST_PLUGIN_H
#define DRAVON_PLUGINS_TESTING_TEST_PLUGIN_H

#include <string>
#include <utility>

#include "loader/plugin-api.h"

namespace TestPlugins {

using namespace Dravon::Plugins;

class cTestPlugin : public PluginAPI {
 public:
  explicit cTestPlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  const std::string GetPluginName() override { return "test"; }
  const std::string GetPluginAuthor() override { return "Dravon tests"; }
  unsigned int GetPluginVersion() override { return 3; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }
  int ProcessArguments(std::string) override { return 0; }
  int Main() override {
    for (;;) WaitForMessage();
  }

 protected:
  // Hands each message's text to Handle as it comes, for ever.
  template <typename tHandle>
  int EachMessage(tHandle Handle) {
    std::string Text;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Text)) Handle(Text);
    }
  }
  // Says again what it hears, for ever.
  int Echo() {
    return EachMessage([this](const std::string& Text) { SendMessage(Text); });
  }
};

}  // namespace TestPlugins

#endif
