// One source, built once per kind of test plugin (TEST_PLUGIN_<KIND>).
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <stdexcept>
#include <thread>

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

#if defined(TEST_PLUGIN_ODD_NAME)
  // A name that would forge a line of a reply and clear a terminal.
  const std::string GetPluginName() override { return "odd\nPLUGIN-forged\r\x1b[2J"; }
#else
  const std::string GetPluginName() override { return "test"; }
#endif
  const std::string GetPluginAuthor() override { return "Dravon tests"; }
  unsigned int GetPluginVersion() override { return 3; }
#if defined(TEST_PLUGIN_OTHER_INTERFACE)
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion + 1; }
#elif defined(TEST_PLUGIN_INTERFACE_ONE)
  // Written for interface 1: the server gives it no timed wait.
  unsigned int GetPluginAPIVersion() override { return 1; }
#else
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }
#endif

#if defined(TEST_PLUGIN_REFUSES_ARGUMENTS)
  int ProcessArguments(std::string Arguments) override { return Arguments == "good" ? 0 : 3; }
#elif defined(TEST_PLUGIN_THROWS_IN_ARGUMENTS)
  int ProcessArguments(std::string Arguments) override { return std::stoi(Arguments); }
#elif defined(TEST_PLUGIN_SLOW_ARGUMENTS)
  // A device that takes its time to open.
  int ProcessArguments(std::string) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return 0;
  }
#elif defined(TEST_PLUGIN_REFUSES_RESTART)
  // A device that is gone at the first restart and back at the second.
  int ProcessArguments(std::string) override {
    static int Calls = 0;
    return ++Calls == 2 ? 3 : 0;
  }
#else
  int ProcessArguments(std::string) override { return 0; }
#endif

  int Main() override {
#if defined(TEST_PLUGIN_RETURNS_AT_ONCE)
    return 5;
#elif defined(TEST_PLUGIN_THROWS_IN_MAIN)
    throw std::runtime_error("sensor read failed");
#elif defined(TEST_PLUGIN_THROWS_A_NUMBER)
    throw 42;
#elif defined(TEST_PLUGIN_FAILS_TWICE)
    // Runs counts across instances: a restart creates a new one.
    static int Runs = 0;
    if (++Runs <= 2) throw std::runtime_error("run " + std::to_string(Runs) + " failed");
    return Echo();
#elif defined(TEST_PLUGIN_REFUSES_RESTART)
    static int Runs = 0;
    if (++Runs == 1) throw std::runtime_error("device lost");
    return Echo();
#elif defined(TEST_PLUGIN_INTERFACE_ONE)
    // The timed wait and the addressed send have no host function here:
    // false at once, every time.
    if (WaitForMessage(100000u)) return 9;
    if (SendMessageTo(PluginID, "lost")) return 8;
    return Echo();
#elif defined(TEST_PLUGIN_TIMED)
    // Reports each wait: "timeout <ms>" or "message <ms> <text>".
    using tClock = std::chrono::steady_clock;
    for (;;) {
      auto Start = tClock::now();
      bool Got = WaitForMessage(200u);
      long Waited = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now() - Start).count());
      std::string Text;
      if (!Got)
        SendMessage("timeout " + std::to_string(Waited));
      else if (GetMessage(&Text))
        SendMessage("message " + std::to_string(Waited) + " " + Text);
    }
#elif defined(TEST_PLUGIN_ADDRESSES)
    // "<to> <text>": sends the text to plugin <to> alone and reports
    // "sent 1" or "sent 0".
    for (;;) {
      WaitForMessage();
      std::string Text;
      while (GetMessage(&Text)) {
        size_t Space = Text.find(' ');
        bool Sent = SendMessageTo(Text.substr(0, Space), Space == std::string::npos ? "" : Text.substr(Space + 1));
        SendMessage(Sent ? "sent 1" : "sent 0");
      }
    }
#elif defined(TEST_PLUGIN_LOGS)
    // "<level> <text>": logs the text at that level, then says "logged".
    for (;;) {
      WaitForMessage();
      std::string Text;
      while (GetMessage(&Text)) {
        const std::string Level = Text.substr(0, Text.find(' '));
        const std::string Line = Text.find(' ') == std::string::npos ? "" : Text.substr(Text.find(' ') + 1);
        Log(Level == "error"     ? LogLevel_Error
            : Level == "warning" ? LogLevel_Warning
            : Level == "info"    ? LogLevel_Info
                                 : LogLevel_Debug,
            Line);
        SendMessage("logged");
      }
    }
#elif defined(TEST_PLUGIN_PROBE)
    // Echoes what it hears, but faults as told: "segv", "abort", "exit"
    // (status 3), "hog" (memory without end), "spin" (says "spinning", then
    // never reads again),
    // "print" (a line on stdout and one on stderr), "throw", "sleep"
    // (300 ms before it reads on), "fork" (a helper that sleeps a minute,
    // holding every descriptor: says "forked <pid>"), "closelinks" (closes
    // every descriptor above 2, as code does before it starts a helper).
    std::string Text;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Text)) {
        if (Text == "segv") *static_cast<volatile int*>(Nowhere) = 1;
        if (Text == "abort") std::abort();
        if (Text == "exit") std::exit(3);
        if (Text == "throw") throw std::runtime_error("probe threw");
        if (Text == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (Text == "hog")
          for (;;) {
            char* Block = new char[1 << 20];
            std::memset(Block, 1, 1 << 20);
            Hog.push_back(Block);
          }
        if (Text == "spin") {
          SendMessage("spinning");
          for (volatile unsigned long Counter = 0;;) Counter = Counter + 1;
        }
        if (Text == "fork") {
          const pid_t Helper = fork();
          if (Helper == 0) {
            timespec Minute{60, 0};
            while (nanosleep(&Minute, &Minute) != 0) {
            }
            _exit(0);
          }
          SendMessage("forked " + std::to_string(Helper));
          continue;
        }
        if (Text == "closelinks") syscall(SYS_close_range, 3u, ~0u, 0u);
        if (Text == "print") {
          std::printf("to stdout, half");
          std::fflush(stdout);
          std::printf(" and the rest\n");
          std::fprintf(stderr, "to stderr\n");
          std::fflush(nullptr);
        }
        SendMessage(Text);
      }
    }
#elif defined(TEST_PLUGIN_SPINNER)
    // Never reaches a cancellation point.
    volatile unsigned long Counter = 0;
    for (;;) Counter = Counter + 1;
#else
    for (;;) WaitForMessage();
#endif
  }

 private:
#if defined(TEST_PLUGIN_PROBE)
  void* volatile Nowhere = nullptr;
  std::vector<char*> Hog;
#endif
  [[maybe_unused]] int Echo() {
    std::string Text;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Text)) SendMessage(Text);
    }
  }
};

}  // namespace

#if defined(TEST_PLUGIN_NULL_INSTANCE)
DRAVON_PLUGIN_EXPORT PluginAPI* CreatePlugin(tPluginID) { return nullptr; }
DRAVON_PLUGIN_EXPORT void DestroyPlugin(PluginAPI* Plugin) { delete static_cast<cTestPlugin*>(Plugin); }
#elif defined(TEST_PLUGIN_NO_STAMP)
// Hand-written entry points, as plugins of older builds have them.
DRAVON_PLUGIN_ENTRY_POINTS(cTestPlugin)
#elif defined(TEST_PLUGIN_WRONG_STAMP)
// As if built for a 32-bit server with the old string ABI.
DRAVON_PLUGIN_ENTRY_POINTS(cTestPlugin)
namespace {
constexpr tPluginBuildStamp WrongStamp() {
  tPluginBuildStamp Stamp = CurrentBuildStamp();
  Stamp.PointerSize = Stamp.PointerSize == 4 ? 8 : 4;
  Stamp.Cxx11StringAbi = Stamp.Cxx11StringAbi == 0 ? 1 : 0;
  return Stamp;
}
}  // namespace
DRAVON_PLUGIN_BUILD_STAMP(WrongStamp())
#else
DRAVON_PLUGIN(cTestPlugin)
#endif
#if defined(TEST_PLUGIN_NOT_RELAYING)
// Says it never sends on what it hears.
DRAVON_PLUGIN_TRAITS(PluginTrait_DoesNotRelay)
#endif

#endif
