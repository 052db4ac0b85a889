// A brief spin before a thread of the link sleeps, while messages come fast:
// across processes every message would otherwise wake a sleeping thread at
// each of its four hops, and a wake-up costs tens of microseconds. As the
// router's boxes do: spin up to Window while the last waits ended soon
// after they began; after a spin in vain, sleep until they do again. Never
// on a single processor. One thread's.
#ifndef DRAVON_SERVER_HOST_ISOLATION_SPIN_H
#define DRAVON_SERVER_HOST_ISOLATION_SPIN_H

#include <unistd.h>

#include <chrono>

#include "threads/threads.h"

namespace Dravon {
namespace Server {

class cSpinner {
 public:
  using tClock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds Window{100};

  // Calls Ready until it is true (true) or the window has passed (false).
  template <typename tReady>
  bool Spin(tReady Ready) {
    if (!Hint || !Multiprocessor()) return false;
    const tClock::time_point Limit = tClock::now() + Window;
    for (;;) {
      for (int Index = 0; Index < 16; ++Index) {
        if (Ready()) return true;
        Relax();
      }
      if (tClock::now() >= Limit) {
        Hint = false;
        return false;
      }
    }
  }
  // After a sleep that began at Asleep: one that a spin would have met
  // means messages come fast again.
  void Slept(tClock::time_point Asleep) { Hint = tClock::now() - Asleep < 2 * Window; }

 private:
  static bool Multiprocessor() { return Threads::IsMultiprocessor(); }
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }
  bool Hint = true;
};

}  // namespace Server
}  // namespace Dravon

#endif
