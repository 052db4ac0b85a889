#include "server/restart-schedule.h"

#include <algorithm>

namespace Dravon {
namespace Server {

cRestartSchedule::cRestartSchedule(int aFirstDelayMs, int aLongestDelayMs, int aResetAfterMs)
    : FirstDelayMs(std::max(aFirstDelayMs, 1)),
      LongestDelayMs(std::max(aLongestDelayMs, FirstDelayMs)),
      ResetAfterMs(std::max(aResetAfterMs, 1)),
      Upcoming(FirstDelayMs) {}

int cRestartSchedule::Next(long RanMs) {
  // It ran long enough to count as well again: the back-off starts over.
  if (RanMs >= ResetAfterMs) Upcoming = FirstDelayMs;
  const int Delay = Upcoming;
  // Halved first, so that doubling cannot overflow near INT_MAX.
  Upcoming = Delay > LongestDelayMs / 2 ? LongestDelayMs : Delay * 2;
  return Delay;
}

}  // namespace Server
}  // namespace Dravon
