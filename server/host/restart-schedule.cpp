#include "server/host/restart-schedule.h"

#include <algorithm>

namespace Dravon {
namespace Server {

cRestartSchedule::cRestartSchedule(int FirstDelayMs, int LongestDelayMs, int aResetAfterMs)
    : Backoff(FirstDelayMs, LongestDelayMs), ResetAfterMs(std::max(aResetAfterMs, 1)) {}

int cRestartSchedule::Next(long RanMs) {
  // It ran long enough to count as well again: the back-off starts over.
  if (RanMs >= ResetAfterMs) Backoff.Reset();
  return Backoff.Next();
}

}  // namespace Server
}  // namespace Dravon
