/*
 * Splits a nanosecond count into whole seconds, which gmtime_r breaks down, and a millisecond part
 * that is cut off, not rounded: 1999999 ns gives .001.
 */
#include "recording/time-text.h"

#include <cstdio>
#include <ctime>

namespace Dravon {
namespace Recording {

std::string UtcText(uint64_t Ns) {
  const time_t Seconds = static_cast<time_t>(Ns / 1000000000ull);
  tm Utc{};
  // The reentrant call fills this function's own tm, so concurrent callers share no buffer.
  gmtime_r(&Seconds, &Utc);
  char Text[96];
  std::snprintf(Text, sizeof(Text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Utc.tm_year + 1900, Utc.tm_mon + 1,
                Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, static_cast<int>(Ns / 1000000ull % 1000));
  return Text;
}

}  // namespace Recording
}  // namespace Dravon
