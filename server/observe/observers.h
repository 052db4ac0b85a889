// The observer list: every message the host accepts, offered once to each
// observer in the order they were added (the live view, then the recorder).
// The host knows the list only as its one cMessageObserver
// (server/host/observed.h), so that nothing beneath this room knows an
// observer.
//
// Each observer keeps what it takes in a bounded queue of its own, counts
// what it drops under a name that the counters show, and states its drop
// policy in its header:
//   the live view  per viewer, the oldest data frames beyond
//                  tNetworkSettings::LiveBufferBytes (dravon_live_dropped_total)
//   the recorder   the newest messages beyond tRecordSettings::QueueLimit
//                  (dravon_record_dropped_total)
//
// Threads: Add before the list is given to the host (SetObserver); Observe
// from any number of senders at once.
#ifndef DRAVON_SERVER_OBSERVE_OBSERVERS_H
#define DRAVON_SERVER_OBSERVE_OBSERVERS_H

#include <vector>

#include "server/host/observed.h"

namespace Dravon {
namespace Server {

class cObserverList final : public cMessageObserver {
 public:
  // Observer must outlive the host's use of the list.
  void Add(cMessageObserver* Observer) { Observers.push_back(Observer); }
  bool IsEmpty() const { return Observers.empty(); }
  void Observe(const tObserved& Message) override {
    for (cMessageObserver* Observer : Observers) Observer->Observe(Message);
  }

 private:
  std::vector<cMessageObserver*> Observers;  // fixed once the host has the list
};

}  // namespace Server
}  // namespace Dravon

#endif
