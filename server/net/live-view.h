// The live view: a running robot in the field's viewers (the Foxglove app,
// Lichtblick) over their WebSocket protocol, foxglove.websocket.v1. Only the
// protocol is here; the web side (web.cpp) does the HTTP upgrade, hands each
// frame a viewer sends to its session and sends what the session gives out.
//
// The channels, numbered from 1 in the order they come:
//
//   /<id>          every plugin and replayed sender: what it sends, as
//                  MessageJson makes it (schema dravon.Text, jsonschema)
//   /dravon/log    the server's log lines as foxglove.Log (name: the
//                  plugin's identifier for its lines, else "server")
//   then           every typed channel of the host's (server/host/channels.h),
//                  with its own topic, schema and encoding, its messages'
//                  bytes as published: those there at the start in the
//                  greeting, each later one advertised to every viewer as
//                  it comes
//
// (<id> is TopicName of the identifier: what the viewers take unquoted.)
// A message's time is the wall clock in nanoseconds when the router took it;
// while a replay runs (SetClock), the replay's clock instead, which Time
// frames then carry too.
//
// cLiveFeed hears every message, typed channel and log line as an observer
// of the host's (server/observe/observers.h), and offers each to the
// sessions that subscribe its channel; a message's JSON is made once, and
// only when a session wants it, and each session copies it into its own
// buffer of waiting frames (one block of memory that the web side hands
// back after sending, so that no message costs an allocation of its own
// there, nor a free on another thread). Owned by main; it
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
#include <cstring>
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

class cLiveFeed final : public cMessageObserver {
 public:
  struct tChannel {
    uint32_t ID = 0;
    std::string Topic, Encoding, SchemaName, SchemaEncoding;
    std::string Schema;  // as an advertise carries it (base64 for a binary schema)
    std::string Plugin;  // a text channel's sender, to which a viewer may publish
    mutable std::atomic<unsigned> Subscribers{0};  // sessions that subscribe it
    tChannel() = default;
    // A channel not yet published (no session subscribes it).
    tChannel(tChannel&& Other) noexcept
        : ID(Other.ID),
          Topic(std::move(Other.Topic)),
          Encoding(std::move(Other.Encoding)),
          SchemaName(std::move(Other.SchemaName)),
          SchemaEncoding(std::move(Other.SchemaEncoding)),
          Schema(std::move(Other.Schema)),
          Plugin(std::move(Other.Plugin)) {}
  };

  // The channels of Host's plugins as they are now (after every plugin and
  // replayed sender is loaded). ServerName goes into serverInfo ("dravon
  // 0.5.1"), Metadata too (the robot's host name).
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
  void Advertised(const tTypedChannel& Channel) override;
  void ObserveTyped(const tObservedTyped& Message) override;
  void LogLine(const tLogLine& Line) override;
  int LogLevel() const override { return 2; }  // info and more

  // serverInfo, then one advertise of every channel: what a viewer hears first.
  std::vector<std::string> Greeting() const;
  // The channel of ID, or null. Any thread.
  const tChannel* FindChannel(uint32_t ID) const;
  // The plugin whose text channel has Topic, or null.
  const std::string* PluginOfTopic(const std::string& Topic) const;
  cPluginHost& GetHost() const { return Host; }
  bool HasClock() const { return static_cast<bool>(Clock); }
  // Data frames dropped for every session together, since the start.
  unsigned long GetDropped() const { return Dropped.load(std::memory_order_relaxed); }

 private:
  friend class cLiveSession;
  void Join(cLiveSession* Session);
  void Leave(cLiveSession* Session);
  // To every session that subscribes Channel.
  void Offer(const tChannel& Channel, uint64_t TimeNs, const std::string& Payload);
  // Makes a channel (ChannelsMutex held) and publishes it for FindChannel.
  tChannel* AddLocked(tChannel Made);
  // The JSON of a channel in an advertise.
  static std::string AdvertiseJson(const std::vector<const tChannel*>& Channels);
  // A typed channel as the viewers see it.
  static tChannel FromTyped(const tTypedChannel& Typed);

  cPluginHost& Host;
  const std::string ServerName;
  const std::map<std::string, std::string> Metadata;
  const std::string SessionID;  // this run's: a viewer that sees it change starts afresh
  // Channels are made, never removed: FindChannel reads ByID without a lock.
  mutable std::mutex ChannelsMutex;
  std::deque<tChannel> Store;                                  // guarded by ChannelsMutex
  std::unique_ptr<std::atomic<const tChannel*>[]> ByID;        // by ID - 1
  size_t Capacity = 0;                                         // of ByID
  std::atomic<uint32_t> Count{0};                              // channels in ByID
  std::unique_ptr<std::atomic<const tChannel*>[]> ByTyped;     // by the host's channel ID
  std::unordered_map<std::string, tChannel*> TextChannels;     // by plugin; fixed
  std::unordered_map<std::string, std::string> TextTopics;     // topic -> plugin; fixed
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

  // A frame to send: binary (time) or text (an advertise, a drop warning).
  struct tFrame {
    bool Binary = true;
    std::string Bytes;
    bool Warning = false;  // a drop warning (text)
  };
  // What Take hands over: the frames above, to go first, then the data
  // frames packed in Data from Start on, each as its length (4 bytes, host
  // order) and its bytes (a foxglove.websocket.v1 message data frame). The
  // caller keeps one across calls: its room is handed back for the
  // senders to fill, so that no message costs a heap block of its own.
  struct tTaken {
    std::vector<tFrame> Frames;
    std::string Data;
    size_t Start = 0;
    // Calls Each(Bytes, Size) for every data frame, in order; stops at the
    // first false (false then).
    template <typename tEach>
    bool ForEachData(tEach Each) const {
      for (size_t At = Start; At + 4 <= Data.size();) {
        const uint32_t Size = SizeAt(Data, At);
        if (!Each(Data.data() + At + 4, static_cast<size_t>(Size))) return false;
        At += 4 + Size;
      }
      return true;
    }
    // The length of the frame packed at At of Packed.
    static uint32_t SizeAt(const std::string& Packed, size_t At) {
      uint32_t Size = 0;
      std::memcpy(&Size, Packed.data() + At, 4);
      return Size;
    }
  };
  // Fills *Taken (emptied first) with waiting frames, up to about
  // MostBytes of data; true when nothing waits any more (a later Offer
  // wakes again). *WarnInMs: -1, or the milliseconds after which a drop
  // warning held back is due.
  bool Take(size_t MostBytes, tTaken* Taken, int* WarnInMs);
  unsigned long GetDropped() const;

  // From the feed, any thread.
  void Offer(uint32_t Channel, uint64_t TimeNs, const std::string& Payload);
  // A text frame (an advertise of a new channel) that goes out before any
  // data frame waiting, never dropped.
  void Announce(std::string Text);

  // A session publishes on this many channels at most.
  static constexpr size_t MostClientChannels = 256;

 private:
  using tClock = std::chrono::steady_clock;
  // A data frame's cost against BufferBytes: its bytes.
  static size_t Cost(size_t PayloadSize) { return 13 + PayloadSize; }
  // The oldest data frame waiting, dropped (Mutex held).
  void DropOldestLocked();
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
  // The data frames waiting, packed as tTaken::Data has them, the oldest
  // at QueueHead; guarded by Mutex.
  std::string Queue;
  size_t QueueHead = 0;
  std::deque<std::string> Announcements;                   // guarded by Mutex
  size_t QueuedBytes = 0;                                  // guarded by Mutex
  bool Scheduled = false;  // Wake was called and Take has not drained it; guarded by Mutex
  unsigned long Dropped = 0, DroppedUnsaid = 0;  // guarded by Mutex
  tClock::time_point LastWarning;                // guarded by Mutex
  bool Warned = false;                           // guarded by Mutex
};

}  // namespace Server
}  // namespace Dravon

#endif
