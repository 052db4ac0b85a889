// A replay: the plugins of a recording (server/observe/recorder.h) speak again. Each
// recorded plugin channel ("/<id>", and "/<id>/to/<plugin>" for what it sent
// to one plugin) becomes a sender of the host under its recorded identifier
// (cPluginHost::AddReplaySender), so that routes, subscriptions and clients
// treat it as that plugin; client channels are not replayed (they are what
// an operator did). Messages go out in file order, each when its recorded
// log time comes, divided by the rate, on an absolute schedule: the time
// taken to send does not add up. Play, pause, seek and a new rate take
// effect at once; with Loop the recording starts again at its end.
//
// PlanReplay reads the whole file once, before anything runs: a file that is
// no readable recording, or one without a plugin channel to replay, stops
// start-up there. The replayer then reads the file again as it plays, from
// its beginning (a seek back opens it anew), holding one message at a time.
//
// Threads: Register, Start and Stop from the main thread (Register while the
// host's plugins are loaded, before it serves; Stop before the host unloads
// them). Play, Pause, Seek, SetRate and GetStatus from any thread. The
// replayer's own thread sends through the host with no lock of its own held.
#ifndef DRAVON_SERVER_OBSERVE_REPLAYER_H
#define DRAVON_SERVER_OBSERVE_REPLAYER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/log/log.h"
#include "server/host/plugin-host.h"

namespace Dravon {
namespace Server {

// Where a replay plays the recorded log: a topic of its own, apart from
// this server's /dravon/log.
constexpr const char* ReplayedLogTopic = "/dravon/replayed/log";

// The rates a replay takes: from a hundredth to a million times the recorded pace.
constexpr double MinReplayRate = 0.01;
constexpr double MaxReplayRate = 1000000;
// A rate as REPLAY says it: "1", "2.5", "0.01", "1000000".
std::string RateText(double Rate);

struct tReplaySettings {
  std::string File;
  double Rate = 1.0;
  bool Loop = false;
  bool Paused = false;                // wait for Play
  std::vector<std::string> Senders;  // recorded plugin identifiers to replay; empty: all
};

// What a recording holds for a replay.
struct tReplayPlan {
  struct tSender {
    std::string ID, Name;                            // as recorded ("" where unknown)
    unsigned int Version = 0, InterfaceVersion = 0;  // as recorded (0 where unknown)
    uint64_t Messages = 0;
  };
  // A replayed channel: its sender, and the plugin it was addressed to ("":
  // it went through the routes); or a typed channel (the log among them,
  // whose Sender is ""), advertised again under Topic with Advert.
  struct tChannel {
    std::string Sender, To;
    bool Typed = false;
    std::string Topic;
    Plugins::tChannelAdvert Advert;
    uint32_t HostChannel = 0;  // the typed channel's, once registered
  };
  std::vector<tSender> Senders;              // in the order of their first channel
  std::map<uint16_t, tChannel> Channels;     // by channel identifier
  uint64_t FirstNs = 0, LastNs = 0;          // the log times of the replayed messages
  uint64_t Messages = 0;                     // replayed messages
  std::vector<std::string> Warnings;         // channels left out, and why
};

// Reads Settings.File through. False, with *Error as "<file>: <reason>",
// when it is not a readable recording, has no plugin channel, or lacks a
// sender that Settings.Senders names.
bool PlanReplay(const tReplaySettings& Settings, tReplayPlan* Plan, std::string* Error);

struct tReplayStatus {
  enum tState { State_Playing, State_Paused, State_Ended } State = State_Paused;
  // "playing", "paused" or "ended", as REPLAY says it.
  const char* StateName() const {
    return State == State_Playing ? "playing" : State == State_Paused ? "paused" : "ended";
  }
  std::string File;
  double AtSeconds = 0, OfSeconds = 0, Rate = 1;
  uint64_t Sent = 0;  // messages sent since the start
};

class cReplayer {
 public:
  // Host and Log must outlive the replayer.
  cReplayer(tReplaySettings Settings, tReplayPlan Plan, cPluginHost& Host, cLog& Log);
  ~cReplayer();  // Stop
  cReplayer(const cReplayer&) = delete;
  cReplayer& operator=(const cReplayer&) = delete;

  // Registers the plan's senders with the host; one whose identifier a live
  // plugin has is skipped with a warning (the live plugin wins). The number
  // registered.
  size_t Register();
  // Starts the replay's thread (playing, or paused as the settings say).
  // False, with *Error, when it cannot be started.
  bool Start(std::string* Error);
  // Ends the thread; nothing is sent after it returns.
  void Stop();

  // Play from where it is (from the start once it has ended).
  void Play();
  void Pause();
  // Goes to Seconds after the recording's first message; an ended replay is
  // paused there. False, with *Error, beyond the recording's end.
  bool Seek(double Seconds, std::string* Error);
  // False, with *Error, outside MinReplayRate..MaxReplayRate.
  bool SetRate(double Rate, std::string* Error);
  tReplayStatus GetStatus() const;
  // The replay's clock: the recording's log time (ns) that the replay has
  // reached. Any thread; the replayer's thread calls the host unlocked.
  uint64_t GetClockNs() const;

 private:
  using tClock = std::chrono::steady_clock;
  void Run();
  // The position now, in nanoseconds after the first message. Mutex held.
  uint64_t PositionLocked(tClock::time_point Now) const;
  // Sets the state, tells the host. Mutex held.
  void SetState(tReplayStatus::tState State);

  const tReplaySettings Settings;
  const tReplayPlan Plan;
  cPluginHost& Host;
  cLog& Log;
  std::map<uint16_t, tReplayPlan::tChannel> Replayed;  // the plan's channels whose sender registered

  mutable std::mutex Mutex;  // guards what follows
  std::condition_variable Changed;
  tReplayStatus::tState State = tReplayStatus::State_Paused;
  double Rate = 1;
  // The schedule: the position AnchorNs was (or is to be) at Anchor; it
  // advances Rate times as fast as the clock while playing.
  tClock::time_point Anchor;
  uint64_t AnchorNs = 0;
  bool Restart = false;  // the thread opens the file anew and skips to AnchorNs
  bool Stopping = false;
  uint64_t Sent = 0;
  std::thread Thread;
};

}  // namespace Server
}  // namespace Dravon

#endif
