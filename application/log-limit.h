// Two values for code that retries and code that complains: a back-off
// that doubles and a limit on repeated log lines. Header-only and the
// standard library alone, so that plugins use them through
// loader/plugin-support.h without linking anything; the server and the tools
// use them from here. Not synchronised: one thread uses one of each.
#ifndef DRAVON_APPLICATION_LOG_LIMIT_H
#define DRAVON_APPLICATION_LOG_LIMIT_H

#include <chrono>
#include <string>

namespace Dravon {

// A wait before the next try that doubles from FirstMs with each try, up to
// LongestMs, and starts over at Reset (a connection made, a device back).
// Values below 1 ms are taken as 1 ms; a LongestMs below FirstMs as FirstMs.
// Not synchronised: one thread uses one back-off.
class cBackoff {
 public:
  cBackoff(int aFirstMs, int aLongestMs)
      : FirstMs(aFirstMs < 1 ? 1 : aFirstMs), LongestMs(aLongestMs < FirstMs ? FirstMs : aLongestMs), Upcoming(FirstMs) {}
  // The wait before this try; the next one's is doubled.
  int Next() {
    const int Wait = Upcoming;
    Upcoming = Wait > LongestMs / 2 ? LongestMs : Wait * 2;  // halved first: no overflow near INT_MAX
    return Wait;
  }
  void Reset() { Upcoming = FirstMs; }

 private:
  int FirstMs, LongestMs, Upcoming;
};

// Lets a line that may repeat (a device's complaints, a broker's refusals)
// into the log at most Burst times per interval; what it held back
// meanwhile is counted and said with the next line that passes. Not
// synchronised: one thread uses one limit.
class cLogLimit {
 public:
  explicit cLogLimit(std::chrono::milliseconds aInterval = std::chrono::seconds(1), unsigned long aBurst = 1)
      : Interval(aInterval), Burst(aBurst < 1 ? 1 : aBurst) {}
  // True when *Text is to be logged now (with " (and N more since)" added
  // when lines were held back); false when it is held back and counted.
  bool Pass(std::string* Text, std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now()) {
    const bool Fresh = !Passed || Now - Last >= Interval;
    if (!Fresh && InWindow >= Burst) {
      ++HeldBack;
      return false;
    }
    if (Fresh) {
      Last = Now;
      InWindow = 0;
    }
    ++InWindow;
    if (HeldBack != 0) *Text += " (and " + std::to_string(HeldBack) + " more since)";
    Passed = true;
    HeldBack = 0;
    return true;
  }
  // The lines held back since the last that passed, to be said at the end;
  // counted again from 0.
  unsigned long TakeHeldBack() {
    const unsigned long Held = HeldBack;
    HeldBack = 0;
    return Held;
  }

 private:
  std::chrono::steady_clock::duration Interval;
  unsigned long Burst;
  std::chrono::steady_clock::time_point Last;
  bool Passed = false;
  unsigned long InWindow = 0, HeldBack = 0;
};

}  // namespace Dravon

#endif
