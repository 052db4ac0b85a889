/*
 * Checks the loading of shared libraries and plugins through cSOFile and cPluginFile, and the
 * PluginAPI base class on its own. The tests load real files: the example plugin, small test
 * plugins that are each wrong or unusual in one way, and libm. A refusal is judged by the return
 * value, by the text on the error stream or from GetError, and by the file being closed again
 * afterwards. Each test has its own file objects, so the one thing they share is the process's set
 * of loaded libraries.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "loader/loader.h"

using namespace Dravon::Plugins;

namespace {

const std::string Example = std::string(DRAVON_PLUGIN_DIR) + "example.so";
// Both directory macros must end in a slash, since nothing adds one: "no-stamp" gives the
// directory followed by test-no-stamp.so.
std::string TestPlugin(const std::string& Kind) { return std::string(DRAVON_TEST_PLUGIN_DIR) + "test-" + Kind + ".so"; }

// Runs Action and returns what it wrote to the error stream.
template <typename tAction>
std::string ErrorStreamOf(tAction Action) {
  // Googletest allows one stderr capture at a time, so Action must not call ErrorStreamOf itself.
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

  // A name without a slash is searched for on the loader's library path. GetPath then gives the
  // name as passed, not the file found, and a successful open writes nothing.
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
    // ASSERT, not EXPECT: if the open failed, the null check after the block would pass without
    // anything having been loaded.
    ASSERT_TRUE(File.Open(Example));
  }
  // Loaded without RTLD_NOLOAD succeeding means the destructor unloaded it.
  EXPECT_EQ(dlopen(Example.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(PluginFileTest, MissingFile) {
  cPluginFile File;
  std::string Error = ErrorStreamOf([&] { EXPECT_FALSE(File.Open("/wrong/path/to/plugin.so")); });
  EXPECT_NE(Error.find("/wrong/path/to/plugin.so"), std::string::npos);
  // The caller gets the loader's text too, without the newline.
  EXPECT_EQ(File.GetError() + "\n", Error);
  PluginAPI* Plugin = nullptr;
  EXPECT_FALSE(File.CreatePlugin(&Plugin, "First"));
  EXPECT_EQ(Plugin, nullptr);
  EXPECT_FALSE(File.DestroyPlugin(&Plugin));
}

TEST(PluginFileTest, LibrariesWithoutEntryPoints) {
  // libm is no plugin at all, the other a library built for this test. Both lookups must be
  // reported, joined by "; ", not just the first that fails.
  for (const std::string& Path : {std::string("libm.so.6"), TestPlugin("no-entry-points")}) {
    cPluginFile File;
    std::string Error = ErrorStreamOf([&] { EXPECT_FALSE(File.Open(Path)); });
    EXPECT_NE(Error.find("CreatePlugin"), std::string::npos) << Error;
    EXPECT_NE(Error.find("DestroyPlugin"), std::string::npos) << Error;
    std::string Reason = File.GetError();
    EXPECT_NE(Reason.find("undefined symbol: CreatePlugin; "), std::string::npos) << Reason;
    EXPECT_NE(Reason.find("undefined symbol: DestroyPlugin"), std::string::npos) << Reason;
    // The library itself did load, so Open has to close it again when the entry points are
    // missing.
    EXPECT_FALSE(File.IsOpened());
    PluginAPI* Plugin = nullptr;
    EXPECT_FALSE(File.CreatePlugin(&Plugin, "First"));
    EXPECT_EQ(Plugin, nullptr);
    EXPECT_FALSE(File.DestroyPlugin(&Plugin));
  }
}

TEST(PluginFileTest, NullProbeInstanceClosesTheFile) {
  cPluginFile File;
  // Open creates an instance of its own to read the plugin's name and the like, so a null one
  // already fails here, before any CreatePlugin by the caller.
  EXPECT_FALSE(File.Open(TestPlugin("null-instance")));
  EXPECT_FALSE(File.IsOpened());
  EXPECT_EQ(File.GetError(), "CreatePlugin returned no instance");
}

TEST(PluginFileTest, BuildStamps) {
  cPluginFile File;
  ASSERT_TRUE(File.Open(Example));
  EXPECT_TRUE(File.HasBuildStamp());
  EXPECT_EQ(File.GetError(), "");

  // Hand-written entry points without a stamp: opened, and the caller warns.
  ASSERT_TRUE(File.Close());
  ASSERT_TRUE(File.Open(TestPlugin("no-stamp")));
  EXPECT_FALSE(File.HasBuildStamp());
  EXPECT_EQ(File.GetPluginName(), "test");

  // A stamp of another build: refused before any instance exists, saying
  // what differs. (The probe would otherwise have set the name to "test".)
  ASSERT_TRUE(File.Close());
  // A fresh object, because File still holds the name "test" from the plugin before, which
  // outlives Close; the empty name below would prove nothing with it.
  cPluginFile Wrong;
  EXPECT_FALSE(Wrong.Open(TestPlugin("wrong-stamp")));
  EXPECT_FALSE(Wrong.IsOpened());
  EXPECT_EQ(Wrong.GetPluginName(), "");
  const std::string Ours = std::to_string(sizeof(void*));
  // The expected text turns round the pointer size and the string ABI alone. On a 64-bit server
  // with ABI 1 it reads 4 bytes against 8 and ABI 0 against 1; any other differing field would add
  // to the text.
  const std::string Theirs = sizeof(void*) == 4 ? "8" : "4";
  const std::string Abi = std::to_string(CurrentBuildStamp().Cxx11StringAbi);
  EXPECT_EQ(Wrong.GetError(), "built against another Dravon: pointer size " + Theirs + " bytes (this server: " + Ours +
                                  " bytes), C++11 string ABI " + (Abi == "0" ? "1" : "0") +
                                  " (this server: " + Abi + "); rebuild it against this Dravon");
}

TEST(PluginFileTest, CompareBuildStamps) {
  // Fixed numbers instead of CurrentBuildStamp keep the cases the same on every machine. In order:
  // stamp size, interface version, pointer size, standard library, its version, string ABI. An
  // older interface (1) is accepted, while 0 and 3 fall outside 1 to 2.
  const tPluginBuildStamp Server{sizeof(tPluginBuildStamp), 2, 8, StandardLibrary_Libstdcxx, 12, 1};
  struct {
    tPluginBuildStamp Plugin;
    const char* Differences;
  } Cases[] = {
      {Server, ""},
      {{sizeof(tPluginBuildStamp), 1, 8, StandardLibrary_Libstdcxx, 12, 1}, ""},
      {{sizeof(tPluginBuildStamp), 3, 8, StandardLibrary_Libstdcxx, 12, 1}, "interface version 3 (this server: 1 to 2)"},
      {{sizeof(tPluginBuildStamp), 0, 8, StandardLibrary_Libstdcxx, 12, 1}, "interface version 0 (this server: 1 to 2)"},
      {{sizeof(tPluginBuildStamp), 2, 8, StandardLibrary_Libstdcxx, 13, 1},
       "standard library libstdc++ 13 (this server: libstdc++ 12)"},
      {{sizeof(tPluginBuildStamp), 2, 8, StandardLibrary_Libcxx, 14, 0},
       "standard library libc++ 14 (this server: libstdc++ 12), C++11 string ABI 0 (this server: 1)"},
      {{sizeof(tPluginBuildStamp), 2, 8, 77, 1, 1},
       "standard library an unknown standard library (this server: libstdc++ 12)"},
      {{12, 2, 8, StandardLibrary_Libstdcxx, 12, 1}, "build stamp of 12 bytes (this server: 24 bytes)"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(cPluginFile::CompareBuildStamps(Case.Plugin, Server), Case.Differences);
}

TEST(PluginFileTest, ExamplePlugin) {
  cPluginFile File;
  ASSERT_TRUE(File.Open(Example));
  EXPECT_EQ(File.GetPath(), Example);
  EXPECT_EQ(File.GetPluginName(), "example");
  EXPECT_EQ(File.GetPluginAuthor(), "Dravon developers");
  EXPECT_EQ(File.GetPluginVersion(), 1u);
  // A literal 5, though the example returns PluginAPIVersion: raising that constant means changing
  // this line and the same check on First below.
  EXPECT_EQ(File.GetPluginAPIVersion(), 5u);

  PluginAPI* First = nullptr;
  PluginAPI* Second = nullptr;
  ASSERT_TRUE(File.CreatePlugin(&First, "First"));
  // Two instances of one file live at once, each keeping its own identifier.
  ASSERT_TRUE(File.CreatePlugin(&Second, "Second"));
  EXPECT_EQ(First->GetPluginID(), "First");
  EXPECT_EQ(Second->GetPluginID(), "Second");
  EXPECT_EQ(First->GetPluginName(), "example");
  EXPECT_EQ(First->GetPluginAuthor(), File.GetPluginAuthor());
  EXPECT_EQ(First->GetPluginVersion(), 1u);
  EXPECT_EQ(First->GetPluginAPIVersion(), 5u);
  EXPECT_TRUE(File.DestroyPlugin(&First));
  EXPECT_EQ(First, nullptr);
  // DestroyPlugin has set the pointer to null, so a second call is refused instead of deleting
  // twice.
  EXPECT_FALSE(File.DestroyPlugin(&First));
  // Both instances go before Close, since their code lies in the library that Close unloads.
  EXPECT_TRUE(File.DestroyPlugin(&Second));

  // The information outlives Close.
  EXPECT_TRUE(File.Close());
  EXPECT_EQ(File.GetPluginName(), "example");
}

TEST(PluginFileTest, AnyInterfaceVersionIsAcceptedAndKept) {
  cPluginFile File;
  ASSERT_TRUE(File.Open(TestPlugin("other-interface")));
  // The version an instance reports is only recorded; the range check in CompareBuildStamps
  // concerns the stamp's interface version.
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
    // Has to return at once without a host, or the test would hang here.
    WaitForMessage();
    std::string Text = "unchanged";
    bool Got = GetMessage(&Text);
    bool Sent = SendMessage("x");
    // One bit for each broken promise, so the failing value names the cause: 5 would mean that
    // GetMessage claimed a message (1) and changed Text (4).
    return (Got ? 1 : 0) + (Sent ? 2 : 0) + (Text == "unchanged" ? 0 : 4);
  }
};
}  // namespace

TEST(PluginAPITest, HostCallsWithoutHostFunctions) {
  cHostless Plugin;
  EXPECT_EQ(Plugin.Main(), 0);
}
