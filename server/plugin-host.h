// The plugin host: loads the plugin calls of the command line, connects each
// plugin to the router and runs it, and serves other subscribers (network
// clients) with the same router. It owns the router, every plugin file and
// every plugin instance.
//
// Concurrency: the router has no lock of its own; the host keeps one
// read-write lock over it. Sends and box look-ups (the plugins' host
// functions, Send, FindBox) take it shared; changes (loading, attaching and
// detaching subscribers, subscriptions, routes) take it exclusive. No thread
// waits on a box while holding it. LoadPlugin, StartPlugins and StopAll are
// called from one thread (the server's main thread), before the network
// service starts and after it has stopped: GetPlugins and IsPlugin read the
// plugin list without a lock. The subscriber and route operations may be
// called from any thread.
//
// The plugins' host functions are plain function pointers that name the
// plugin only by its identifier, so the host is reached through one global
// instance: at most one cPluginHost exists at a time.
#ifndef DRAVON_SERVER_PLUGIN_HOST_H
#define DRAVON_SERVER_PLUGIN_HOST_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "routing/routing.h"
#include "threads/threads.h"

namespace Dravon {
namespace Server {

using Messages::cMessagesBox;
using Messages::tMessageData;
using Messages::tSubscriberID;

struct tPluginInfo {
  std::string ID;
  std::string Name;
  std::string Author;
  unsigned int Version;
  unsigned int InterfaceVersion;
  std::string Path;
};

class cPluginHost {
 public:
  // Log receives the loading steps when Verbose is set.
  cPluginHost(bool Verbose, std::ostream& Log);
  // Stops and unloads whatever is still loaded (as StopAll, waiting without
  // limit).
  ~cPluginHost();
  cPluginHost(const cPluginHost&) = delete;
  cPluginHost& operator=(const cPluginHost&) = delete;

  // The file a plugin call names: a path without "/" is looked up in
  // PluginsDir ("/" added between them when PluginsDir lacks one), a path
  // with "/" is used as given.
  static std::string ResolvePath(const std::string& Path, const std::string& PluginsDir);

  // Loads one plugin: opens the file, refuses another interface version,
  // creates the instance under ID, registers it with the router, installs
  // the host functions and passes Arguments to ProcessArguments. Its Main
  // does not run yet (StartPlugins), so routes can be made before any
  // message flows. False, with *Error naming the plugin and the cause, when
  // any step fails; nothing of that plugin stays loaded then.
  bool LoadPlugin(const std::string& ID, const std::string& Path, const std::string& Arguments, std::string* Error);
  // Runs the Main of every loaded plugin that does not run yet, each on a
  // thread of its own, in loading order. False, with *Error naming the
  // plugin, when a thread cannot be started (the plugins started so far go
  // on running; StopAll stops them).
  bool StartPlugins(std::string* Error);

  // Stops every plugin in the reverse of the loading order: cancels its
  // thread and waits up to StopTimeoutMs (0: without limit) for it to end,
  // then destroys the instance through its file, deletes its subscriber and
  // closes the file. A plugin that does not end in time is left running and
  // loaded, its identifier goes into *Stuck, and StopAll returns false at
  // once (the caller then exits the process without waiting for it).
  bool StopAll(int StopTimeoutMs, std::string* Stuck);

  std::vector<tPluginInfo> GetPlugins() const;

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
  // Puts Message into the box of plugin To alone, whatever the
  // subscriptions; false when To is no plugin.
  bool SendTo(const tSubscriberID& To, tMessageData Message);
  bool IsPlugin(const tSubscriberID& ID) const;

  // ---- routes: subscriptions between plugins ----

  // From now on messages sent by plugin From are delivered to plugin To.
  // False, with *Error as "no plugin X", "route exists" or "a plugin cannot
  // be routed to itself", when nothing was changed.
  bool AddRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error);
  // Ends a route; false, with *Error as "no plugin X" or "no route", when
  // there was none.
  bool RemoveRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error);
  // The routes between plugins, by sender in loading order, then recipient
  // in loading order.
  std::vector<std::pair<tSubscriberID, tSubscriberID>> GetRoutes() const;

 private:
  struct tLoaded;
  class cPluginThread;

  static void HostWaitForMessage(Plugins::tPluginID ID);
  static bool HostGetMessage(Plugins::tPluginID ID, tMessageData* Message);
  static bool HostSendMessage(tMessageData Message);
  cMessagesBox* FindBox(const tSubscriberID& ID);
  // Destroys the instance, deletes the subscriber, closes the file. The
  // plugin's thread has ended or never started.
  void Unload(tLoaded& Plugin);

  static cPluginHost* Current;
  bool Verbose;
  std::ostream& Log;
  mutable Threads::cRWLock RouterLock;
  mutable Messages::cMessagesRouting Router;      // guarded by RouterLock
  std::vector<std::unique_ptr<tLoaded>> Plugins;  // loading order; main thread only
};

}  // namespace Server
}  // namespace Dravon

#endif
