/*
 * Loads plugins from files, runs each in a thread of its own and carries messages between them and
 * other subscribers through one Router. LoadPlugin adds a plugin to the list, StartPlugins starts
 * the threads, and StopAll ends and unloads them, last loaded first. RouterLock guards Router: the
 * write lock to change subscribers or routes, the read lock to look up or send. Plugins itself has
 * no lock, so loading and stopping must not overlap with calls that walk the list. Plugins call
 * back through static functions that find the host by Current.
 */
#include "server/plugin-host.h"

#include <cassert>

namespace Dravon {
namespace Server {

// Runs a plugin's Main. Ended is set when the thread leaves Main, whether it
// returned or was cancelled (the guard's destructor runs during the unwind),
// so that the host can wait for the end with a time limit.
class cPluginHost::cPluginThread : public Threads::cThread {
 public:
  explicit cPluginThread(Plugins::PluginAPI* aPlugin) : Plugin(aPlugin) {}
  int Main() override {
    struct cEndGuard {
      Threads::cCondWait& Ended;
      ~cEndGuard() { Ended.SetFlag(); }
    } Guard{Ended};
    return Plugin->Main();
  }
  Threads::cCondWait Ended;

 private:
  Plugins::PluginAPI* Plugin;
};

// Instance is created by the library that File holds open, so it must be destroyed through File
// before File is closed.
struct cPluginHost::tLoaded {
  std::string ID;
  Plugins::cPluginFile File;
  Plugins::PluginAPI* Instance = nullptr;
  // Tells Unload whether the router entry is this plugin's: one refused for an identifier in use
  // must not delete the entry of the subscriber that has it.
  bool Registered = false;
  std::unique_ptr<cPluginThread> Thread;
  bool Running = false;
};

// The callbacks handed to plugins are static functions with no host argument, so they reach the
// host here; hence one host at a time.
cPluginHost* cPluginHost::Current = nullptr;

cPluginHost::cPluginHost(bool aVerbose, std::ostream& aLog) : Verbose(aVerbose), Log(aLog) {
  assert(Current == nullptr);
  Current = this;
}

cPluginHost::~cPluginHost() {
  std::string Stuck;
  // A timeout of 0 waits without limit, so Stuck stays empty. Current is cleared afterwards
  // because plugins still running may call through it.
  StopAll(0, &Stuck);
  Current = nullptr;
}

// A path with a slash is taken as it is; "echo.so" with the directory "plugins" gives
// "plugins/echo.so".
std::string cPluginHost::ResolvePath(const std::string& Path, const std::string& PluginsDir) {
  if (Path.find('/') != std::string::npos) return Path;
  if (PluginsDir.empty() || PluginsDir.back() == '/') return PluginsDir + Path;
  return PluginsDir + "/" + Path;
}

bool cPluginHost::LoadPlugin(const std::string& ID, const std::string& Path, const std::string& Arguments,
                             std::string* Error) {
  std::unique_ptr<tLoaded> Plugin(new tLoaded);
  Plugin->ID = ID;
  // Undoes whatever was done up to the failure. The plugin joins Plugins in the last step, so a
  // failed one is not listed.
  auto Fail = [&](const std::string& Cause) {
    *Error = "Plugin " + ID + " (" + Path + "): " + Cause;
    Unload(*Plugin);
    return false;
  };
  if (Verbose) Log << "Loading plugin " << ID << " from " << Path << std::endl;
  if (!Plugin->File.Open(Path)) return Fail("cannot be loaded: " + Plugin->File.GetError());
  if (!Plugin->File.HasBuildStamp())
    Log << "Warning: Plugin " << ID << " (" << Path
        << "): no build stamp; built against another Dravon it would crash the server" << std::endl;
  if (Verbose)
    Log << "Plugin " << ID << ": " << Plugin->File.GetPluginName() << " version " << Plugin->File.GetPluginVersion()
        << ", interface " << Plugin->File.GetPluginAPIVersion() << ", by " << Plugin->File.GetPluginAuthor()
        << std::endl;
  if (Plugin->File.GetPluginAPIVersion() != Plugins::PluginAPIVersion)
    return Fail("interface version " + std::to_string(Plugin->File.GetPluginAPIVersion()) + ", this server needs " +
                std::to_string(Plugins::PluginAPIVersion));
  if (!Plugin->File.CreatePlugin(&Plugin->Instance, ID)) return Fail("no instance was created");
  {
    Threads::cWriteLock Lock(&RouterLock);
    if (Router.NewSubscriber(ID) != Messages::NewSubscriber_Success) return Fail("the identifier is in use");
  }
  // Set after the write lock is released. The Fail in the block above runs with RouterLock held,
  // and with Registered still false Unload does not take the lock a second time.
  Plugin->Registered = true;
  Plugin->Instance->SetWaitForMessage(&cPluginHost::HostWaitForMessage);
  Plugin->Instance->SetGetMessage(&cPluginHost::HostGetMessage);
  Plugin->Instance->SetSendMessage(&cPluginHost::HostSendMessage);
  int ArgumentsResult = Plugin->Instance->ProcessArguments(Arguments);
  if (ArgumentsResult != 0)
    return Fail("refused its arguments \"" + Arguments + "\" (result " + std::to_string(ArgumentsResult) + ")");
  Plugins.push_back(std::move(Plugin));
  return true;
}

bool cPluginHost::StartPlugins(std::string* Error) {
  for (auto& Plugin : Plugins) {
    // Already started, so the call can be repeated after loading more. On a failure the plugins
    // started before it keep running.
    if (Plugin->Thread) continue;
    Plugin->Thread.reset(new cPluginThread(Plugin->Instance));
    Threads::tThreadStartResult Started = Plugin->Thread->Start();
    if (Started != Threads::Start_OK) {
      Plugin->Thread.reset();
      *Error = "Plugin " + Plugin->ID + " (" + Plugin->File.GetPath() + "): its thread cannot be started (" +
               (Started == Threads::Start_EAGAIN ? "out of threads" : "error " + std::to_string(Started)) + ")";
      return false;
    }
    Plugin->Running = true;
    if (Verbose) Log << "Plugin " << Plugin->ID << ": running" << std::endl;
  }
  return true;
}

bool cPluginHost::StopAll(int StopTimeoutMs, std::string* Stuck) {
  while (!Plugins.empty()) {
    tLoaded& Plugin = *Plugins.back();
    if (Plugin.Running) {
      if (Verbose) Log << "Stopping plugin " << Plugin.ID << std::endl;
      Plugin.Thread->Cancel();
      // The limit is for one plugin, not for all: three plugins at 2000 ms can take 6 s. On a
      // timeout this plugin and those loaded before it stay loaded, as code must not be unloaded
      // under a running thread.
      if (StopTimeoutMs > 0 && !Plugin.Thread->Ended.WaitForSetFlag(StopTimeoutMs)) {
        *Stuck = Plugin.ID;
        return false;
      }
      Plugin.Thread->Join();
      Plugin.Running = false;
    }
    Unload(Plugin);
    Plugins.pop_back();
  }
  return true;
}

void cPluginHost::Unload(tLoaded& Plugin) {
  // Done first, while the library is open and the box exists, and without RouterLock, which a
  // plugin calling the host from its destructor would need.
  if (Plugin.Instance != nullptr) Plugin.File.DestroyPlugin(&Plugin.Instance);
  if (Plugin.Registered) {
    Threads::cWriteLock Lock(&RouterLock);
    Router.DeleteSubscriber(Plugin.ID);
    Plugin.Registered = false;
  }
  Plugin.File.Close();
}

std::vector<tPluginInfo> cPluginHost::GetPlugins() const {
  std::vector<tPluginInfo> List;
  for (const auto& Plugin : Plugins) {
    Plugins::cPluginFile& File = const_cast<Plugins::cPluginFile&>(Plugin->File);
    List.push_back(tPluginInfo{Plugin->ID, File.GetPluginName(), File.GetPluginAuthor(), File.GetPluginVersion(),
                               File.GetPluginAPIVersion(), File.GetPath()});
  }
  return List;
}

bool cPluginHost::IsPlugin(const tSubscriberID& ID) const {
  for (const auto& Plugin : Plugins)
    if (Plugin->ID == ID) return true;
  return false;
}

bool cPluginHost::AttachSubscriber(const tSubscriberID& ID, cMessagesBox** Box) {
  Threads::cWriteLock Lock(&RouterLock);
  if (Router.NewSubscriber(ID) != Messages::NewSubscriber_Success) return false;
  Router.GetMessagesBoxPtr(ID, Box);
  return true;
}

bool cPluginHost::DetachSubscriber(const tSubscriberID& ID) {
  Threads::cWriteLock Lock(&RouterLock);
  if (Router.DeleteSubscriber(ID) != Messages::DeleteSubscriber_Success) return false;
  // Deleting removed the deliveries to ID; its own sending goes too.
  std::vector<tSubscriberID> Recipients;
  for (const auto& Plugin : Plugins) Recipients.push_back(Plugin->ID);
  for (const auto& Recipient : Recipients) Router.Unsubscribe(ID, Recipient);
  return true;
}

bool cPluginHost::SubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B) {
  Threads::cWriteLock Lock(&RouterLock);
  // Both are checked first so that no one-way link is left; a direction that exists already is no
  // failure.
  if (!Router.ExistsSubscriber(A) || !Router.ExistsSubscriber(B)) return false;
  Router.Subscribe(A, B);
  Router.Subscribe(B, A);
  return true;
}

bool cPluginHost::UnsubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B) {
  Threads::cWriteLock Lock(&RouterLock);
  // Both calls are made before the results are joined; written inside the ||, the second would be
  // skipped when the first succeeds.
  bool Forward = Router.Unsubscribe(A, B) == Messages::Unsubscribe_Success;
  bool Backward = Router.Unsubscribe(B, A) == Messages::Unsubscribe_Success;
  return Forward || Backward;
}

bool cPluginHost::SendTo(const tSubscriberID& To, tMessageData Message) {
  if (!IsPlugin(To)) return false;
  // Held over Insert, so that the box cannot be deleted meanwhile.
  Threads::cReadLock Lock(&RouterLock);
  cMessagesBox* Box = nullptr;
  if (Router.GetMessagesBoxPtr(To, &Box) != Messages::GetMessagesBoxPtr_Success) return false;
  Box->Insert(std::move(Message));
  return true;
}

bool cPluginHost::AddRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error) {
  for (const auto& End : {From, To})
    if (!IsPlugin(End)) {
      *Error = "no plugin " + End;
      return false;
    }
  if (From == To) {
    *Error = "a plugin cannot be routed to itself";
    return false;
  }
  Threads::cWriteLock Lock(&RouterLock);
  if (Router.Subscribe(From, To) != Messages::Subscribe_Success) {
    *Error = "route exists";
    return false;
  }
  return true;
}

bool cPluginHost::RemoveRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error) {
  for (const auto& End : {From, To})
    if (!IsPlugin(End)) {
      *Error = "no plugin " + End;
      return false;
    }
  Threads::cWriteLock Lock(&RouterLock);
  if (Router.Unsubscribe(From, To) != Messages::Unsubscribe_Success) {
    *Error = "no route";
    return false;
  }
  return true;
}

std::vector<std::pair<tSubscriberID, tSubscriberID>> cPluginHost::GetRoutes() const {
  std::vector<std::pair<tSubscriberID, tSubscriberID>> Routes;
  Threads::cReadLock Lock(&RouterLock);
  // Asks the router about each ordered pair, nine for three plugins; links with subscribers that
  // are not plugins are left out.
  for (const auto& From : Plugins)
    for (const auto& To : Plugins)
      if (Router.ExistsSubscribtion(From->ID, To->ID)) Routes.emplace_back(From->ID, To->ID);
  return Routes;
}

bool cPluginHost::Send(tMessageData Message) {
  Threads::cReadLock Lock(&RouterLock);
  return Router.SendMessage(std::move(Message)) == Messages::SendMessage_Success;
}

cMessagesBox* cPluginHost::FindBox(const tSubscriberID& ID) {
  Threads::cReadLock Lock(&RouterLock);
  cMessagesBox* Box = nullptr;
  Router.GetMessagesBoxPtr(ID, &Box);
  return Box;
}

// A plugin's box lives until the plugin is unloaded, which happens only after
// its thread has ended: it may be used outside the router lock.
void cPluginHost::HostWaitForMessage(Plugins::tPluginID ID) {
  cMessagesBox* Box = Current->FindBox(ID);
  // Waits without RouterLock: held here, it would block whoever needs the write lock until a
  // message came.
  if (Box != nullptr) Box->WaitForMessage();
}

bool cPluginHost::HostGetMessage(Plugins::tPluginID ID, tMessageData* Message) {
  cMessagesBox* Box = Current->FindBox(ID);
  tMessageData* Front = nullptr;
  // Front points at the element inside the box, so it is moved out before Remove drops it. Between
  // the two calls another reader could get the same element, so a box needs a single reader.
  if (Box == nullptr || !Box->Get(&Front)) return false;
  *Message = std::move(*Front);
  Box->Remove();
  return true;
}

bool cPluginHost::HostSendMessage(tMessageData Message) { return Current->Send(std::move(Message)); }

}  // namespace Server
}  // namespace Dravon
