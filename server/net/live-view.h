// The live view: a running robot in the field's viewers (the Foxglove app,
// Lichtblick) over their WebSocket protocol, foxglove.websocket.v1. Only the
// protocol is here; the web side (web.cpp) does the HTTP upgrade, hands each
// frame a viewer sends to its session and sends what the session gives out.
//
// The channels are fixed for the server's run (the plugin list is: a
// restart keeps a plugin's identifier), numbered from 1 in this order:
//
//   /<id>          every plugin and replayed sender: what it sends, as
//                  MessageJson makes it (schema dravon.Text, jsonschema)
//   /dravon/log    the server's log lines as foxglove.Log (name: the
//                  plugin's identifier for its lines, else "server")
//   /<id>/fix      each GPS plugin's FIX as foxglove.LocationFix, for the
//                  map panel
//
// A message's time is the wall clock in nanoseconds when the router took it;
// while a replay runs (SetClock), the replay's clock instead, which Time
// frames then carry too.
//
// cLiveFeed hears every message as an observer of the host's
// (server/observe/observers.h) and every log line as the log's listener,
// and offers each to the sessions that subscribe its channel; a message's
// JSON is made once, and only when a session wants it. Owned by main; it
// must outlive every session and stay an observer and the log's listener
// until the plugins have stopped.
//
// cLiveSession is one viewer: its subscriptions, the channels it publishes
// on (a message there is a TO from the viewer to that plugin) and the data
// frames waiting for it. Those are bounded by bytes: past the bound the
// oldest go (a viewer that stalled gets the newest data, not a backlog),
// are counted, and a status warning that begins with "Send buffer limit
// reached" says how many, at most once a second. Control frames (replies,
// statuses) are never dropped.
//
// Threads: the feed's Observe and Logged run on any thread and take only
// short locks (no plugin code, no logging under them); a session's Offer
// (from the feed) runs on any thread; everything else of a session on the
// web side's thread.
#ifndef DRAVON_SERVER_NET_LIVE_VIEW_H
#define DRAVON_SERVER_NET_LIVE_VIEW_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/net/commands.h"
#include "server/log/log.h"
#include "server/host/plugin-host.h"

namespace Dravon {
namespace Server {

// The subprotocols a live view answers to, the first preferred; the
// second is the newer apps' name for the same wire format.
extern const char* const LiveSubprotocols[2];
// What a drop warning begins with: the apps know this text.
extern const char* const SendBufferLimitText;

class cLiveSession;

// The foxglove.LocationFix (JSON) of a GPS plugin's FIX text, in Frame; false
// for any other text.
bool LocationFixJson(const std::string& Frame, const std::string& Text, std::string* Json);

class cLiveFeed final : public cMessageObserver, public cLog::cListener {
 public:
  struct tChannel {
    uint32_t ID = 0;
    std::string Topic, SchemaName, Schema;
    mutable std::atomic<unsigned> Subscribers{0};  // sessions that subscribe it
  };

  // The channels of Host's plugins as they are now (after every plugin and
  // replayed sender is loaded). ServerName goes into serverInfo ("dravon
  // 0.4.1"), Metadata too (the robot's host name).
  cLiveFeed(cPluginHost& Host, std::string ServerName, std::map<std::string, std::string> Metadata);
  cLiveFeed(const cLiveFeed&) = delete;
  cLiveFeed& operator=(const cLiveFeed&) = delete;

  // A replay's clock, in nanoseconds of the recording: message times and
  // Time frames follow it, and serverInfo declares "time". Before any
  // session.
  void SetClock(std::function<uint64_t()> aClock) { Clock = std::move(aClock); }

  // A message for the sessions that subscribe its channel, at the time the
  // host gave it (the replay's clock when there is one).
  void Observe(const tObserved& Message) override;
  void Logged(int Priority, const std::string& Text) override;

  // serverInfo, then one advertise of every channel: what a viewer hears first.
  std::vector<std::string> Greeting() const;
  const std::vector<std::unique_ptr<tChannel>>& GetChannels() const { return Channels; }
  const tChannel* FindChannel(uint32_t ID) const;
  cPluginHost& GetHost() const { return Host; }
  bool HasClock() const { return static_cast<bool>(Clock); }
  // Data frames dropped for every session together, since the start.
  unsigned long GetDropped() const { return Dropped.load(std::memory_order_relaxed); }

 private:
  friend class cLiveSession;
  void Join(cLiveSession* Session);
  void Leave(cLiveSession* Session);
  // To every session that subscribes Channel.
  void Offer(const tChannel& Channel, uint64_t TimeNs, const std::shared_ptr<const std::string>& Payload);

  cPluginHost& Host;
  const std::string ServerName;
  const std::map<std::string, std::string> Metadata;
  const std::string SessionID;  // this run's: a viewer that sees it change starts afresh
  std::vector<std::unique_ptr<tChannel>> Channels;  // by ID - 1; fixed
  std::unordered_map<std::string, tChannel*> TextChannels, FixChannels;  // by plugin; fixed
  tChannel* LogChannel = nullptr;
  std::function<uint64_t()> Clock;
  std::atomic<unsigned long> Dropped{0};
  // A plain mutex: a reader-preferring lock could keep a viewer that leaves
  // waiting while plugins send.
  std::mutex SessionsMutex;
  std::vector<cLiveSession*> Sessions;  // guarded by SessionsMutex
};

class cLiveSession {
 public:
  // Client is the viewer's router subscriber, whose identifier its
  // publications come from and whose Sent counts them; it must outlive the
  // session. BufferBytes bounds the data frames waiting. Wake is called
  // (from any thread, outside the session's lock but under the feed's list
  // of sessions: it must only post) when data comes while none waited; the
  // web side then calls Take until it is drained.
  cLiveSession(cLiveFeed& Feed, tSession& Client, size_t BufferBytes, std::function<void()> Wake);
  ~cLiveSession();  // leaves the feed
  cLiveSession(const cLiveSession&) = delete;
  cLiveSession& operator=(const cLiveSession&) = delete;

  // What a frame from the viewer asks: text frames to send back (statuses),
  // or a reason to close the connection with (malformed JSON or frames).
  struct tReply {
    std::vector<std::string> Texts;
    std::string Close;
  };
  tReply Received(const std::string& Payload, bool Binary);

  // A frame to send: binary (data, time) or text (a drop warning).
  struct tFrame {
    bool Binary = true;
    std::string Bytes;
  };
  // Appends waiting frames to *Frames, up to about MostBytes; true when
  // nothing waits any more (a later Offer wakes again). *WarnInMs: -1, or
  // the milliseconds after which a drop warning held back is due.
  bool Take(size_t MostBytes, std::vector<tFrame>* Frames, int* WarnInMs);
  unsigned long GetDropped() const;

  // From the feed, any thread.
  void Offer(uint32_t Channel, uint64_t TimeNs, const std::shared_ptr<const std::string>& Payload);

  // A session publishes on this many channels at most.
  static constexpr size_t MostClientChannels = 256;

 private:
  using tClock = std::chrono::steady_clock;
  struct tQueued {
    uint32_t Subscription;
    uint64_t TimeNs;
    std::shared_ptr<const std::string> Payload;
  };
  static size_t Cost(const tQueued& Queued) { return 13 + Queued.Payload->size(); }
  // An op of the viewer's: one status for all it refused (the count, and the
  // first three entries' reasons).
  void Op(const std::string& Name, const nlohmann::json& Message, tReply* Reply);
  // What the op does; each refused entry said through Error.
  void Apply(const std::string& Name, const nlohmann::json& Message,
             const std::function<void(const std::string&)>& Error);
  void Publish(uint32_t ClientChannel, const std::string& Payload, tReply* Reply);

  cLiveFeed& Feed;
  tSession& Client;
  const size_t BufferBytes;
  const std::function<void()> Wake;
  std::map<uint32_t, std::string> Publications;  // client channel -> plugin; web thread only

  mutable std::mutex Mutex;
  std::map<uint32_t, uint32_t> ByChannel, BySubscription;  // channel <-> subscription; guarded by Mutex
  std::deque<tQueued> Queue;                               // guarded by Mutex
  size_t QueuedBytes = 0;                                  // guarded by Mutex
  bool Scheduled = false;  // Wake was called and Take has not drained it; guarded by Mutex
  unsigned long Dropped = 0, DroppedUnsaid = 0;  // guarded by Mutex
  tClock::time_point LastWarning;                // guarded by Mutex
  bool Warned = false;                           // guarded by Mutex
};

}  // namespace Server
}  // namespace Dravon

#endif
