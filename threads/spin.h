// Spin, then sleep: the one way a consumer looks for work a little before
// it sleeps, for the router's boxes, an isolated plugin's link and the
// network threads. While work comes in quick succession a sleep and its
// wake-up (tens of microseconds) would cost more than the work; a brief
// look first finds it awake.
//
// The rule: look for up to Window while the last waits ended soon after
// they began; after a look in vain, sleep until a sleep ends within Window
// again (a sleep that a look would have met), so that a consumer whose work
// comes slower than a look never burns a processor for it. (A bound of
// twice the window kept a consumer that hears every 100 us spinning in
// vain, on processors its producers needed.) Never on a single processor,
// where the producer could not run meanwhile.
//
// Window: 50 us by default, the figure of bench/spin_bench.cpp (round
// trips through two threads by the window and the rule); a consumer whose
// wake-ups cross processes (an isolated plugin's link) gives a longer one.
//
// Not synchronised: one consumer thread uses one spinner.
#ifndef DRAVON_THREADS_SPIN_H
#define DRAVON_THREADS_SPIN_H

#include <chrono>

#include "threads/threads.h"

namespace Threads {

class cSpinner {
 public:
  using tClock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds DefaultWindow{50};

  explicit cSpinner(std::chrono::microseconds aWindow = DefaultWindow) : Window(aWindow) {}

  // Calls Ready until it is true (true) or the window has passed (false,
  // and the next Spin returns false at once until Slept says work comes
  // fast again). False at once on a single processor. Ready may do a
  // little work of its own (poll a descriptor, yield); between its calls
  // the processor is told that this is a spin.
  template <typename tReady>
  bool Spin(tReady Ready) {
    if (!Hint || !IsMultiprocessor()) return false;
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
  // After a sleep that began at Asleep: one that ended within the window
  // means work comes fast again.
  void Slept(tClock::time_point Asleep) {
    if (tClock::now() - Asleep < Window) Hint = true;
  }
  // The whole of it: looks for Ready (Spin); when the look found nothing,
  // Sleep waits for work by whatever means the caller has, and the time it
  // took says whether the next look is worth it (Slept). True when the look
  // found work, false when it slept.
  template <typename tReady, typename tSleep>
  bool SpinThenSleep(tReady Ready, tSleep Sleep) {
    if (Spin(Ready)) return true;
    const tClock::time_point Asleep = tClock::now();
    Sleep();
    Slept(Asleep);
    return false;
  }
  // Whether the next Spin looks at all.
  bool WillSpin() const { return Hint && IsMultiprocessor(); }

  // One pause of a spin loop: lets the other hardware thread of the core run.
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }

 private:
  std::chrono::microseconds Window;
  bool Hint = true;
};

}  // namespace Threads

#endif
