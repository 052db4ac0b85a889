// The observer list: every message the host accepts, every typed channel
// and message, and every log line, offered once to each observer in the
// order they were added (the live view, then the recorder). The host knows
// the list only as its one cMessageObserver (server/host/observed.h), the
// log only as its one listener, so that nothing beneath this room knows an
// observer.
//
// A log line is made once for all: its foxglove.Log level, and its name
// (the plugin's identifier for a line "Plugin <id>: <text>" of a plugin of
// the list's, the text after it as the message; else "server"), stamped
// with one wall-clock time.
//
// Each observer keeps what it takes in a bounded queue of its own, counts
// what it drops under a name that the counters show, and states its drop
// policy in its header:
//   the live view  per viewer, the oldest data frames beyond
//                  tNetworkSettings::LiveBufferBytes (dravon_live_dropped_total)
//   the recorder   the newest messages beyond tRecordSettings::QueueLimit
//                  (dravon_record_dropped_total)
//
// Threads: Add and SetPlugins before the list is given to the host
// (SetObserver) and the log (SetListener); the rest from any number of
// threads at once.
#ifndef DRAVON_SERVER_OBSERVE_OBSERVERS_H
#define DRAVON_SERVER_OBSERVE_OBSERVERS_H

#include <set>
#include <string>
#include <vector>

#include "server/host/observed.h"
#include "server/log/log.h"

namespace Dravon {
namespace Server {

class cObserverList final : public cMessageObserver, public cLog::cListener {
 public:
  // Observer must outlive the host's and the log's use of the list.
  void Add(cMessageObserver* Observer) {
    Observers.push_back(Observer);
    const int Level = Observer->LogLevel();
    if (Level != 0 && (Least == 0 || Level < Least)) Least = Level;
  }
  // The identifiers whose "Plugin <id>: " lines are named after them.
  void SetPlugins(std::set<std::string> IDs) { Plugins = std::move(IDs); }
  bool IsEmpty() const { return Observers.empty(); }

  void Observe(const tObserved& Message) override {
    for (cMessageObserver* Observer : Observers) Observer->Observe(Message);
  }
  void Advertised(const tTypedChannel& Channel) override {
    for (cMessageObserver* Observer : Observers) Observer->Advertised(Channel);
  }
  void ObserveTyped(const tObservedTyped& Message) override {
    for (cMessageObserver* Observer : Observers) Observer->ObserveTyped(Message);
  }
  void LogLine(const tLogLine& Line) override {
    for (cMessageObserver* Observer : Observers) {
      const int Level = Observer->LogLevel();
      if (Level != 0 && Line.Level >= Level) Observer->LogLine(Line);
    }
  }
  int LogLevel() const override { return Least; }

  // As the log's listener: syslog priorities 3 error, 4 warning, 5 notice,
  // 6 info, 7 debug.
  static int LevelOfPriority(int Priority) { return Priority <= 3 ? 4 : Priority == 4 ? 3 : Priority <= 6 ? 2 : 1; }
  int HearsUpTo() const override { return Least == 0 ? 0 : Least == 1 ? 7 : Least == 2 ? 6 : Least == 3 ? 4 : 3; }
  void Logged(int Priority, const std::string& Text) override;

 private:
  std::vector<cMessageObserver*> Observers;  // fixed once the host has the list
  std::set<std::string> Plugins;             // fixed as well
  int Least = 0;                             // the least important level any observer takes (0: none)
};

}  // namespace Server
}  // namespace Dravon

#endif
