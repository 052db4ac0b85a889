// The plugin host: loads plugins, connects each to the router and runs it,
// keeps each plugin's state (running, ended, failed, restarting), restarts
// plugins whose policy asks for it, and serves other subscribers (network
// clients) with the same router. It owns the router, every plugin file and
// every plugin instance.
//
// This is its face; behind it, three files of one concern each: the
// supervisor (supervisor.cpp: every entry's life through one runner
// interface for the three kinds of entry, in process, isolated and a
// replay's sender, and the restart thread), the message path
// (message-path.cpp: the router under its lock, box look-up, subscribers,
// routes, sends, the observer's offer and the plugins' host functions), and
// their shared inside (plugin-host-internal.h).
//
// A plugin's failure stays its own: an exception from ProcessArguments
// refuses the plugin like a non-zero result; an exception from Main (or Main
// returning) ends that plugin alone, logged with its identifier, and the
// server goes on. Its box and routes stay, so that a restarted plugin finds
// the messages sent meanwhile (each plugin box holds at most BoxLimit
// messages; the oldest go first and are counted).
//
// Concurrency: the router has no lock of its own; the host keeps one
// read-write lock over it (a Threads::cReadMostlyLock: sending threads share
// no cache line, and a waiting change holds new senders off, so senders
// never starve it). Sends and box look-ups (the plugins' host functions,
// Send, FindBox) take it shared; changes (loading, attaching and detaching
// subscribers, subscriptions, routes) take it exclusive. No thread waits on a
// box, or on another thread, while holding it, and no plugin code runs
// under it.
// LoadPlugin, StartPlugins and StopAll are called from one thread (the
// server's main thread), before the network service starts and after it has
// stopped, so the plugin list itself changes only then and is read without
// a lock; what changes while the service runs (a plugin's state, its
// instance at a restart) is atomic or belongs to the restart thread alone.
// The subscriber and route operations may be called from any thread.
//
// The plugins' host functions are plain function pointers that name the
// plugin only by its identifier, so the host is reached through one global
// instance: at most one cPluginHost exists at a time.
#ifndef DRAVON_SERVER_HOST_PLUGIN_HOST_H
#define DRAVON_SERVER_HOST_PLUGIN_HOST_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loader/loader.h"
#include "routing/routing.h"
#include "server/host/isolation/child-plugin.h"
#include "server/host/observed.h"
#include "server/log/log.h"
#include "threads/threads.h"

namespace Dravon {
namespace Server {

using Messages::cMessagesBox;
using Messages::tMessageData;
using Messages::tSubscriberID;

// When a plugin that stopped is started again.
enum tRestartPolicy { Restart_No, Restart_OnFailure, Restart_Always };

// Where a plugin is in its life.
enum tPluginState {
  PluginState_Loaded,      // ProcessArguments accepted; Main not started yet
  PluginState_Running,     // Main runs
  PluginState_Ended,       // Main returned (Result)
  PluginState_Failed,      // Main threw
  PluginState_Restarting,  // stopped, to be started again after a back-off
  // A sender that a replay speaks for (AddReplaySender):
  PluginState_Replaying,   // its recorded messages are being sent
  PluginState_Paused,      // the replay waits
  PluginState_Replayed,    // the replay reached the end of the recording
};

struct tPluginInfo {
  std::string ID;
  std::string Name;
  std::string Author;
  unsigned int Version;
  unsigned int InterfaceVersion;
  std::string Path;
  tPluginState State;
  int Result;  // of Main, for PluginState_Ended
  // Counters, since the plugin was loaded: messages put into its box, sent
  // by it (through the routes or to one subscriber), waiting in its box now
  // and the most that ever waited, dropped for the box limit.
  unsigned long Delivered = 0, Sent = 0;
  unsigned int Waiting = 0, MostWaiting = 0;
  unsigned long Dropped = 0;
  bool Replayed = false;  // a replay's sender: no file is loaded, Path is the recording
  // An isolated plugin: its process (0 while none runs), that process's
  // resident memory and CPU time.
  bool Isolated = false;
  int Pid = 0;
  uint64_t ResidentBytes = 0;
  double CpuSeconds = 0;
  unsigned long Crashes = 0;  // Main threw, or its process died
  unsigned long Lost = 0;     // messages its process had taken when it died
};

// "running", "ended <result>", "failed", "restarting" (or "loaded"), and
// for a replay's sender "replaying", "paused" or "ended".
std::string StateText(tPluginState State, int Result);

struct tHostSettings {
  unsigned int BoxLimit = 10000;  // messages waiting in a plugin's box at most
  // Back-off before a restart: the first wait, doubled after each restart up
  // to the longest, and back to the first once a plugin ran ResetAfterMs.
  int FirstRestartDelayMs = 1000;
  int LongestRestartDelayMs = 30000;
  int ResetAfterMs = 60000;
  // The program that runs an isolated plugin (dravon-plugin-host), and how
  // long an isolated plugin's process has to end after its stop before it
  // is killed.
  std::string PluginHostProgram;
  int IsolatedStopGraceMs = 2000;
};

// What became of a client's message.
enum tSendOutcome {
  SendOutcome_Delivered,        // at least one running (or restarting) plugin will read it
  SendOutcome_NoSubscribers,    // nobody hears the sender
  SendOutcome_NoneRunning,      // only ended or failed plugins hear it: it waits unread
  SendOutcome_NoPlugin,         // TO: no such plugin
};

class cPluginHost {
 public:
  // Log receives the loading steps, states and restarts; it must outlive the
  // host.
  explicit cPluginHost(cLog& Log, tHostSettings Settings = tHostSettings());
  // Stops and unloads whatever is still loaded (as StopAll, waiting without
  // limit).
  ~cPluginHost();
  cPluginHost(const cPluginHost&) = delete;
  cPluginHost& operator=(const cPluginHost&) = delete;

  // The file a plugin call names: a path without "/" is looked up in
  // PluginsDir ("/" added between them when PluginsDir lacks one), a path
  // with "/" is used as given.
  static std::string ResolvePath(const std::string& Path, const std::string& PluginsDir);

  // What LoadPlugin checks before it creates the instance: Path opens as a
  // plugin file (entry points, build stamp) of an interface version this
  // server loads. No instance is created and the plugin's operations do not
  // run (its file's static constructors do, as opening any library runs
  // them). False, with *Error worded as LoadPlugin's, when it does not; a
  // file without a build stamp passes, with *Warning saying so.
  // *Relays (when given): false when the file says it does not relay.
  static bool CheckPlugin(const std::string& ID, const std::string& Path, std::string* Error, std::string* Warning,
                          bool* Relays = nullptr);

  // Loads one plugin: opens the file, refuses an interface version outside
  // OldestPluginAPIVersion..PluginAPIVersion, creates the instance under ID,
  // registers it with the router, installs the host functions and passes
  // Arguments to ProcessArguments. Its Main does not run yet (StartPlugins),
  // so routes can be made before any message flows. False, with *Error
  // naming the plugin and the cause, when any step fails (an exception from
  // ProcessArguments included); nothing of that plugin stays loaded then.
  //
  // An isolated plugin (Isolation.Isolated) is loaded by a process of its
  // own (cChildPlugin): the file is opened there, never here, and whatever
  // its code does ends that process alone; it is then failed as for an
  // exception ("killed by signal 11 (SIGSEGV)"), and its restart policy
  // applies. Its box stays here.
  bool LoadPlugin(const std::string& ID, const std::string& Path, const std::string& Arguments, std::string* Error,
                  tRestartPolicy Restart = Restart_No, tIsolation Isolation = tIsolation());
  // Runs the Main of every loaded plugin that does not run yet, each on a
  // thread of its own, in loading order, and the restart thread (which also
  // logs, at most once a second, how many messages full boxes dropped). False, with
  // *Error naming the plugin, when a thread cannot be started (the plugins
  // started so far go on running; StopAll stops them).
  bool StartPlugins(std::string* Error);

  // Stops the restart thread, then every plugin in the reverse of the
  // loading order: cancels its thread and waits up to StopTimeoutMs (0:
  // without limit) for it to end, then destroys the instance through its
  // file, deletes its subscriber and closes the file. A plugin that does not
  // end in time is left running and loaded, its identifier goes into *Stuck,
  // and StopAll returns false at once (the caller then exits the process
  // without waiting for it).
  bool StopAll(int StopTimeoutMs, std::string* Stuck);

  std::vector<tPluginInfo> GetPlugins() const;

  // Stops plugin ID and starts it again at once (its box and routes stay):
  // an isolated one's process is told to stop and killed after
  // IsolatedStopGraceMs; an in-process one is cancelled and waited for up to
  // 5 s. False, with *Error ("no plugin X", "X is replayed", "X is
  // restarting already", "X did not stop", or why it did not start again).
  // Any thread; it blocks until the plugin runs again or has failed to.
  bool RestartPlugin(const tSubscriberID& ID, std::string* Error);

  // ---- a replay's senders ----

  // Registers ID as a sender that a replay speaks for: listed by GetPlugins
  // (Replayed, Path = Recording) after the plugins, its messages routed and
  // delivered as a plugin's, routes and subscriptions from it made as from a
  // plugin. It hears nothing: no route leads to it, a subscription to it is
  // one way (it to the subscriber), and what is sent TO it is refused. Its
  // state starts as PluginState_Paused. Called from the main thread like
  // LoadPlugin. False, with *Error, when the identifier is in use (a live
  // plugin has it).
  bool AddReplaySender(const tSubscriberID& ID, const std::string& Name, unsigned int Version,
                       unsigned int InterfaceVersion, const std::string& Recording, std::string* Error);
  // The state of every replay sender: Replaying, Paused or Replayed. Any thread.
  void SetReplayState(tPluginState State);
  // Sends Text from the replay sender From: through the routes (To empty),
  // or to plugin To alone (an addressed send; false when there is no such
  // plugin or it hears nothing). The observer hears it as Kind_Replay. True when
  // at least one subscriber received it. Any thread.
  bool SendReplayed(const tSubscriberID& From, const tSubscriberID& To, std::string Text);

  // ---- what hears every message (the observer list) ----

  // Observer hears every message that plugins, clients and a replay send
  // (a client's SEND and TO, a plugin's SendMessage and SendMessageTo),
  // once, whether or not anyone receives it, stamped once and offered under
  // no lock, as server/host/observed.h says. Null: none. Set before plugins
  // run and cleared after they stopped, or while none sends.
  void SetObserver(cMessageObserver* aObserver) { Observer.store(aObserver, std::memory_order_release); }

  // ---- typed channels (server/host/channels.h) ----

  // The channels advertised so far (an observer reads them when it starts;
  // later ones it hears of as Advertised).
  std::vector<const tTypedChannel*> GetChannels() const { return Channels.GetChannels(); }
  // A plugin's AdvertiseChannel, in process or isolated: the channel's
  // identifier, or 0 with *Error. A new channel is said to the observer
  // before this returns. Any thread.
  uint32_t AdvertiseChannel(const tSubscriberID& Owner, const Plugins::tChannelAdvert& Advert, std::string* Error);
  // A replay's sender advertises a recorded channel again, under its
  // recorded topic; as AdvertiseChannel.
  uint32_t AdvertiseReplayed(const tSubscriberID& Owner, const std::string& Topic,
                             const Plugins::tChannelAdvert& Advert, std::string* Error);
  // Publishes Data on Owner's Channel: offered to the observer, then put
  // into the box of each plugin that subscribed its topic. False for a
  // channel that is not Owner's, or data beyond cChannelTable::MostDataBytes.
  // TimeNs: the data's own time (0: none). Any thread.
  bool Publish(const tSubscriberID& Owner, uint32_t Channel, std::string Data, uint64_t TimeNs);
  // Plugin Subscriber hears Topic ("*": every channel) from now on; false,
  // with *Error, for another topic or a subscriber that is no plugin of
  // interface 5 or later.
  bool SubscribeChannel(const tSubscriberID& Subscriber, const std::string& Topic, std::string* Error);

  // ---- other subscribers (network clients) ----

  // Registers ID with a box of its own; false when ID exists already. *Box
  // stays valid until DetachSubscriber(ID).
  bool AttachSubscriber(const tSubscriberID& ID, cMessagesBox** Box);
  // Removes ID with its box and every subscription to or from it. Its
  // consumer must have stopped using the box.
  bool DetachSubscriber(const tSubscriberID& ID);
  // A and B subscribe to each other; false (nothing changed) when either has
  // no box.
  bool SubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B);
  // Ends both subscriptions; false when neither existed.
  bool UnsubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B);
  // Sends through the router; true when at least one subscriber received it.
  bool Send(tMessageData Message);
  // Sends a client's message through the router and tells whether a plugin
  // that runs (or will run again) received it.
  tSendOutcome SendFromClient(tMessageData Message);
  // Puts Message into the box of plugin To alone, whatever the
  // subscriptions: Delivered, NoneRunning (To has ended or failed for good;
  // the message waits unread) or NoPlugin.
  tSendOutcome SendTo(const tSubscriberID& To, tMessageData Message);
  // A plugin's SendMessageTo: to plugin To as SendTo (true when Delivered),
  // or to the subscriber To (a client) when no plugin has that identifier,
  // so that a plugin can answer whoever asked; false when there is neither.
  bool SendToSubscriber(const tSubscriberID& To, tMessageData Message);
  bool IsPlugin(const tSubscriberID& ID) const;

  // ---- routes: subscriptions between plugins ----

  // From now on messages sent by plugin From are delivered to plugin To.
  // False, with *Error as "no plugin X", "route exists", "a plugin cannot
  // be routed to itself" or "route X -> Y would close a loop", when nothing
  // was changed. Routes never form a cycle of plugins that relay: two
  // plugins that answer what they hear would pass one message round for
  // ever. A cycle through a plugin that does not relay is taken.
  // *Kind (when given) says which, so that no caller reads the text for it.
  enum tRouteFault { RouteFault_None, RouteFault_NoPlugin, RouteFault_ToItself, RouteFault_Replayed,
                     RouteFault_Exists, RouteFault_Loop };
  bool AddRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error,
                tRouteFault* Kind = nullptr);
  // A route to a replay's sender is refused: "X is replayed and hears
  // nothing".
  // Ends a route; false, with *Error as "no plugin X" or "no route", when
  // there was none.
  bool RemoveRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error);
  // The routes between plugins, by sender in loading order, then recipient
  // in loading order.
  std::vector<std::pair<tSubscriberID, tSubscriberID>> GetRoutes() const;
  // Says whether plugin ID relays. One that does not never sends on what it
  // hears (a bridge that hands it to a broker, a recorder), so a cycle of
  // routes through it passes no message round. A plugin relays unless its
  // file says it does not (PluginTrait_DoesNotRelay, taken at LoadPlugin)
  // or this says so; what this says overrides the file, and holds until the
  // plugin is unloaded.
  void SetRelaying(const tSubscriberID& ID, bool Relays);
  // Whether adding From -> To to Routes (pairs of sender and recipient)
  // would make a cycle in which every plugin relays (none is in
  // NotRelaying).
  static bool WouldCloseLoop(const std::vector<std::pair<tSubscriberID, tSubscriberID>>& Routes,
                             const std::set<tSubscriberID>& NotRelaying, const tSubscriberID& From,
                             const tSubscriberID& To);
  // What stands against adding From -> To to Routes, as AddRoute says it
  // (RouteFault_ToItself, _Exists or _Loop, with *Error), or RouteFault_None:
  // the checks of the routes' graph alone, which --check makes without a host.
  static tRouteFault CheckNewRoute(const std::vector<std::pair<tSubscriberID, tSubscriberID>>& Routes,
                                   const std::set<tSubscriberID>& NotRelaying, const tSubscriberID& From,
                                   const tSubscriberID& To, std::string* Error);

 private:
  // GetRoutes under the router lock, read or write.
  std::vector<std::pair<tSubscriberID, tSubscriberID>> RoutesLocked() const;
  struct tLoaded;
  class cPluginThread;
  class cRestartThread;
  // How an entry's code runs: the one interface the supervisor drives, for
  // the three kinds of entry (plugin-host-internal.h).
  class cRunner;
  enum tEntryKind { Entry_InProcess, Entry_Isolated, Entry_ReplaySender };
  class cInProcess;
  class cIsolated;
  class cReplaySender;

  // Opens File at Path and checks its interface version: "" when it can be
  // used, else the cause. A missing build stamp goes into *Warning.
  static std::string OpenPluginFile(Plugins::cPluginFile& File, const std::string& ID, const std::string& Path,
                                    std::string* Warning);
  static void HostWaitForMessage(Plugins::tPluginID ID);
  static bool HostWaitForMessageTimed(Plugins::tPluginID ID, unsigned int TimeoutMs);
  static bool HostGetMessage(Plugins::tPluginID ID, tMessageData* Message);
  static bool HostSendMessage(tMessageData Message);
  static bool HostSendMessageTo(Plugins::tPluginID To, tMessageData Message);
  static void HostLog(Plugins::tPluginID ID, int Level, std::string Text);
  // Interface 5: typed channels, and the waits and reads of a plugin that
  // may subscribe them (its box holds both kinds: cSplitInbox).
  static uint32_t HostAdvertiseChannel(Plugins::tPluginID ID, Plugins::tChannelAdvert Advert, std::string* Error);
  static bool HostPublish(Plugins::tPluginID ID, uint32_t Channel, std::string Data, uint64_t TimeNs);
  static bool HostSubscribeChannel(Plugins::tPluginID ID, std::string Topic, std::string* Error);
  static bool HostGetChannelMessage(Plugins::tPluginID ID, Plugins::tChannelMessage* Message);
  static void HostWaitForMessage5(Plugins::tPluginID ID);
  static bool HostWaitForMessageTimed5(Plugins::tPluginID ID, unsigned int TimeoutMs);
  static bool HostGetMessage5(Plugins::tPluginID ID, tMessageData* Message);
  // SubscribeChannel without the check of the subscriber: a plugin of
  // interface 5 asking (InProcess: it reads through an inbox here).
  bool Subscribe(const tSubscriberID& Subscriber, const std::string& Topic, bool InProcess, std::string* Error);
  // A new channel (Made) said to the observer; its identifier.
  uint32_t Advertised(const tTypedChannel* Channel, bool Made);
  // Under the router lock (read), as plugin threads look plugins up.
  void CountSent(const tSubscriberID& From);
  bool DeliverTo(const tSubscriberID& To, tMessageData Message);
  // Whether DeliverTo would put a message into To's box.
  bool Accepts(const tSubscriberID& To) const;
  // Offers a message to the observer, when there is one: stamped here, once.
  // With no lock of the host's held.
  void Offer(tObserved::tKind Kind, const tSubscriberID& From, const tSubscriberID& To, const std::string& Text) const;
  // Whether an addressed send to To is to be offered: there is an observer
  // and To hears. Takes the router's read lock.
  bool OffersTo(const tSubscriberID& To);
  // The box of ID or null; a thread's repeated lookup of the same
  // identifier costs no lock while no subscriber comes or goes.
  cMessagesBox* FindBox(const tSubscriberID& ID);
  tLoaded* Find(const tSubscriberID& ID) const;
  // A new entry of the plugin list, with the host's restart schedule.
  std::unique_ptr<tLoaded> NewEntry(const tSubscriberID& ID, const std::string& Path, tEntryKind Kind) const;
  // The runner of an entry of Kind.
  static std::unique_ptr<cRunner> NewRunner(tEntryKind Kind);
  // On the restart thread: a try to start Plugin again is done (Error:
  // why it failed, or ""); RESTART's caller waits for it.
  void Tried(tLoaded& Plugin, const std::string& Error);
  bool StartThread(tLoaded& Plugin, std::string* Error);
  // On the plugin's thread, when Main has returned or thrown.
  void Stopped(tLoaded& Plugin);
  // On the restart thread: restarts what is due; the delay until the next
  // one is due (0: none).
  int RestartDue();
  // Destroys the instance, deletes the subscriber, closes the file. The
  // plugin's thread has ended or never started.
  void Unload(tLoaded& Plugin);

  static cPluginHost* Current;
  cLog& Log;
  const tHostSettings Settings;
  mutable Threads::cReadMostlyLock RouterLock;
  mutable Messages::cMessagesRouting Router;      // guarded by RouterLock
  std::set<tSubscriberID> NotRelaying;            // guarded by RouterLock
  std::atomic<cMessageObserver*> Observer{nullptr};
  cChannelTable Channels;                         // its own lock; outlives every observer's use
  // The inboxes of the plugins that subscribe typed channels, by
  // identifier: made at a first subscription, kept as long as the host
  // (plugin threads look them up while others are unloaded).
  struct tInbox;
  tInbox* FindInbox(const tSubscriberID& ID);
  std::atomic<bool> AnySubscribes{false};         // an inbox exists: the reads look for one
  std::mutex InboxesMutex;
  std::map<tSubscriberID, std::unique_ptr<tInbox>> Inboxes;  // guarded by InboxesMutex
  std::vector<std::unique_ptr<tLoaded>> Plugins;  // loading order; main thread only
  std::unique_ptr<cRestartThread> Restarter;      // main thread only
};

}  // namespace Server
}  // namespace Dravon

#endif
