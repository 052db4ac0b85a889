#include <gtest/gtest.h>

#include <dlfcn.h>

#include "loader/loader.h"

using namespace Dravon::Plugins;

namespace {

const std::string Example = std::string(DRAVON_PLUGIN_DIR) + "example.so";
std::string TestPlugin(const std::string& Kind) { return std::string(DRAVON_TEST_PLUGIN_DIR) + "test-" + Kind + ".so"; }

// Runs Action and returns what it wrote to the error stream.
template <typename tAction>
std::string ErrorStreamOf(tAction Action) {
  testing::internal::CaptureStderr();
  Action();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(SOFileTest, OpenAndClose) {
  cSOFile File;
  EXPECT_FALSE(File.IsOpened());
  EXPECT_EQ(File.GetPath(), "");
  EXPECT_FALSE(File.Close());

  std::string Error = ErrorStreamOf([&] { EXPECT_FALSE(File.Open("/this/so/file/should/not/exists.so")); });
  EXPECT_NE(Error.find("/this/so/file/should/not/exists.so"), std::string::npos);
  EXPECT_EQ(Error.back(), '\n');
  EXPECT_FALSE(File.IsOpened());
  EXPECT_EQ(File.GetPath(), "");

  EXPECT_EQ(ErrorStreamOf([&] { EXPECT_TRUE(File.Open("libm.so.6")); }), "");
  EXPECT_TRUE(File.IsOpened());
  EXPECT_EQ(File.GetPath(), "libm.so.6");
  EXPECT_TRUE(File.Close());
  EXPECT_FALSE(File.IsOpened());
  EXPECT_EQ(File.GetPath(), "");
  EXPECT_FALSE(File.Close());
}

TEST(SOFileTest, DestructionClosesTheFile) {
  {
    cSOFile File;
    ASSERT_TRUE(File.Open(Example));
  }
  // Loaded without RTLD_NOLOAD succeeding means the destructor unloaded it.
  EXPECT_EQ(dlopen(Example.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(PluginFileTest, MissingFile) {
  cPluginFile File;
  std::string Error = ErrorStreamOf([&] { EXPECT_FALSE(File.Open("/wrong/path/to/plugin.so")); });
  EXPECT_NE(Error.find("/wrong/path/to/plugin.so"), std::string::npos);
  PluginAPI* Plugin = nullptr;
  EXPECT_FALSE(File.CreatePlugin(&Plugin, "First"));
  EXPECT_EQ(Plugin, nullptr);
  EXPECT_FALSE(File.DestroyPlugin(&Plugin));
}

TEST(PluginFileTest, LibrariesWithoutEntryPoints) {
  for (const std::string& Path : {std::string("libm.so.6"), TestPlugin("no-entry-points")}) {
    cPluginFile File;
    std::string Error = ErrorStreamOf([&] { EXPECT_FALSE(File.Open(Path)); });
    EXPECT_NE(Error.find("CreatePlugin"), std::string::npos) << Error;
    EXPECT_NE(Error.find("DestroyPlugin"), std::string::npos) << Error;
    EXPECT_FALSE(File.IsOpened());
    PluginAPI* Plugin = nullptr;
    EXPECT_FALSE(File.CreatePlugin(&Plugin, "First"));
    EXPECT_EQ(Plugin, nullptr);
    EXPECT_FALSE(File.DestroyPlugin(&Plugin));
  }
}

TEST(PluginFileTest, NullProbeInstanceClosesTheFile) {
  cPluginFile File;
  EXPECT_FALSE(File.Open(TestPlugin("null-instance")));
  EXPECT_FALSE(File.IsOpened());
}

TEST(PluginFileTest, ExamplePlugin) {
  cPluginFile File;
  ASSERT_TRUE(File.Open(Example));
  EXPECT_EQ(File.GetPath(), Example);
  EXPECT_EQ(File.GetPluginName(), "example");
  EXPECT_EQ(File.GetPluginAuthor(), "Dravon developers");
  EXPECT_EQ(File.GetPluginVersion(), 1u);
  EXPECT_EQ(File.GetPluginAPIVersion(), 1u);

  PluginAPI* First = nullptr;
  PluginAPI* Second = nullptr;
  ASSERT_TRUE(File.CreatePlugin(&First, "First"));
  ASSERT_TRUE(File.CreatePlugin(&Second, "Second"));
  EXPECT_EQ(First->GetPluginID(), "First");
  EXPECT_EQ(Second->GetPluginID(), "Second");
  EXPECT_EQ(First->GetPluginName(), "example");
  EXPECT_EQ(First->GetPluginAuthor(), File.GetPluginAuthor());
  EXPECT_EQ(First->GetPluginVersion(), 1u);
  EXPECT_EQ(First->GetPluginAPIVersion(), 1u);
  EXPECT_TRUE(File.DestroyPlugin(&First));
  EXPECT_EQ(First, nullptr);
  EXPECT_FALSE(File.DestroyPlugin(&First));
  EXPECT_TRUE(File.DestroyPlugin(&Second));

  // The information outlives Close.
  EXPECT_TRUE(File.Close());
  EXPECT_EQ(File.GetPluginName(), "example");
}

TEST(PluginFileTest, AnyInterfaceVersionIsAcceptedAndKept) {
  cPluginFile File;
  ASSERT_TRUE(File.Open(TestPlugin("other-interface")));
  EXPECT_EQ(File.GetPluginAPIVersion(), PluginAPIVersion + 1);
  EXPECT_EQ(File.GetPluginVersion(), 3u);
}

namespace {
// A plugin instance with no host: the protected host calls must be harmless.
class cHostless : public PluginAPI {
 public:
  cHostless() : PluginAPI("alone") {}
  const std::string GetPluginName() override { return "h"; }
  const std::string GetPluginAuthor() override { return "a"; }
  unsigned int GetPluginVersion() override { return 0; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }
  int ProcessArguments(std::string) override { return 0; }
  int Main() override {
    WaitForMessage();
    std::string Text = "unchanged";
    bool Got = GetMessage(&Text);
    bool Sent = SendMessage("x");
    return (Got ? 1 : 0) + (Sent ? 2 : 0) + (Text == "unchanged" ? 0 : 4);
  }
};
}  // namespace

TEST(PluginAPITest, HostCallsWithoutHostFunctions) {
  cHostless Plugin;
  EXPECT_EQ(Plugin.Main(), 0);
}
