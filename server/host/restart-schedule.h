// The back-off between the restarts of one plugin: a pure value that turns
// the history of its tries into the wait before the next one.
//
// Each try either ran (Main started and, later, returned or threw after
// RanMs milliseconds) or was refused (its ProcessArguments said no, or its
// thread could not be started: a run of 0 ms). The first wait is
// FirstDelayMs; each further try that ran shorter than ResetAfterMs doubles
// the wait, up to LongestDelayMs; a try that ran at least ResetAfterMs starts
// over at FirstDelayMs. The wait is counted from the end of the last try.
//
// With the defaults the waits are 1, 2, 4, 8, 16, 30, 30 ... s.
//
// A plain value: no thread, no clock. Not synchronised; its owner (the
// host's restart thread) is the only one that uses it.
#ifndef DRAVON_SERVER_HOST_RESTART_SCHEDULE_H
#define DRAVON_SERVER_HOST_RESTART_SCHEDULE_H

#include "application/log-limit.h"

namespace Dravon {
namespace Server {

class cRestartSchedule {
 public:
  // Values below 1 ms are taken as 1 ms; a LongestDelayMs below
  // FirstDelayMs as FirstDelayMs.
  cRestartSchedule(int FirstDelayMs, int LongestDelayMs, int ResetAfterMs);

  // A try ended after RanMs milliseconds (0 or less: it was refused); the
  // wait before the next try, in milliseconds.
  int Next(long RanMs);

 private:
  cBackoff Backoff;
  long ResetAfterMs;
};

}  // namespace Server
}  // namespace Dravon

#endif
