// The probe, for isolated plugins: it echoes what it hears, but faults as
// told: "segv", "abort", "exit" (status 3), "hog" (memory without end),
// "spin" (says "spinning", then never reads again), "print" (a line on
// stdout and one on stderr), "throw", "sleep" (300 ms before it reads on),
// "fork" (a helper that sleeps a minute, holding every descriptor: says
// "forked <pid>"), "closelinks" (closes every descriptor above 2, as code
// does before it starts a helper).
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/testing/test-plugin.h"

namespace {

using namespace TestPlugins;

class cPlugin final : public cTestPlugin {
 public:
  using cTestPlugin::cTestPlugin;
  int Main() override {
    return EachMessage([this](const std::string& Text) {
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
        return;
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
    });
  }

 private:
  void* volatile Nowhere = nullptr;
  std::vector<char*> Hog;
};

}  // namespace

DRAVON_PLUGIN(cPlugin)
